#include "launcher/config/case_fold.h"

namespace kelto {

char32_t FoldToAsciiLetter(char32_t cp) {
  if (cp >= 'A' && cp <= 'Z') return cp - 'A' + 'a';
  if (cp == 0x212A) return 'k';  // KELVIN SIGN
  if (cp == 0x017F) return 's';  // LATIN SMALL LETTER LONG S
  return cp;
}

}  // namespace kelto
