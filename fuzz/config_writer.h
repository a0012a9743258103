// Test-only helpers on the configuration records: writing them back out as
// JSON, comparing them, and checking that decoded strings are valid UTF-8.
// Used by the configuration fuzz target and the reader's unit tests.
#pragma once

#include <string.h>

#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "launcher/config/config.h"

namespace kelto::testing {

// `s` as a JSON string: quotes, backslashes and control characters escaped,
// every other byte as it stands.
inline std::string JsonQuote(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    const unsigned char b = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out += '\\';
      out += c;
    } else if (b < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", b);
      out += buf;
    } else {
      out += c;
    }
  }
  return out + "\"";
}

inline std::string WriteJson(const ShellLogJSON& r) {
  return "{\"file\":" + JsonQuote(r.FileName) + ",\"max_size\":" + std::to_string(r.MaxSize) +
         ",\"max_age\":" + std::to_string(r.MaxAge) +
         ",\"max_backups\":" + std::to_string(r.MaxBackups) +
         ",\"use_local_time\":" + (r.UseLocalTime ? "true" : "false") +
         ",\"compress_history\":" + (r.Compress ? "true" : "false") + "}";
}

inline std::string WriteJson(const BackendProxyJSON& r) {
  return "{\"prefix\":" + JsonQuote(r.Prefix) + ",\"target\":" + JsonQuote(r.ProxyTaret) + "}";
}

// A stop signal as its name with "SIG", or null when not set.
inline std::string WriteStopSignal(int signo) {
  const char* name = signo == 0 ? nullptr : ::sigabbrev_np(signo);
  return name == nullptr ? "null" : "\"SIG" + std::string(name) + "\"";
}

inline std::string WriteStopGrace(const std::optional<int32_t>& seconds) {
  return seconds ? std::to_string(*seconds) : "null";
}

inline std::string WriteJson(const FrontendJSON& r) {
  return std::string("{\"enable\":") + (r.Enable ? "true" : "false") +
         ",\"entry\":" + JsonQuote(r.EntryPoint) + ",\"listen\":" + JsonQuote(r.ListenAddr) +
         ",\"wwwroot\":" + JsonQuote(r.WWWRoot) +
         ",\"backend_proxy\":" + WriteJson(r.BackendProxy) +
         ",\"shell_log\":" + WriteJson(r.ShellLog) +
         ",\"stop_signal\":" + WriteStopSignal(r.StopSignal) +
         ",\"stop_grace_seconds\":" + WriteStopGrace(r.StopGraceSeconds) + "}";
}

inline std::string WriteJson(const BackendJSON& r) {
  return std::string("{\"enable\":") + (r.Enable ? "true" : "false") +
         ",\"entry\":" + JsonQuote(r.EntryPoint) + ",\"listen\":" + JsonQuote(r.ListenAddr) +
         ",\"shell_log\":" + WriteJson(r.ShellLog) +
         ",\"stop_signal\":" + WriteStopSignal(r.StopSignal) +
         ",\"stop_grace_seconds\":" + WriteStopGrace(r.StopGraceSeconds) + "}";
}

// Every field of `config`, as one JSON object that decodes back to it.
inline std::string WriteJson(const ConfigJSON& config) {
  return "{\"frontend\":" + WriteJson(config.Frontend) +
         ",\"backend\":" + WriteJson(config.Backend) + "}";
}

inline bool SameConfig(const ShellLogJSON& a, const ShellLogJSON& b) {
  return a.FileName == b.FileName && a.MaxSize == b.MaxSize && a.MaxAge == b.MaxAge &&
         a.MaxBackups == b.MaxBackups && a.UseLocalTime == b.UseLocalTime &&
         a.Compress == b.Compress;
}

// True when every field of `a` equals the same field of `b`.
inline bool SameConfig(const ConfigJSON& a, const ConfigJSON& b) {
  const FrontendJSON &fa = a.Frontend, &fb = b.Frontend;
  const BackendJSON &ba = a.Backend, &bb = b.Backend;
  return fa.Enable == fb.Enable && fa.EntryPoint == fb.EntryPoint &&
         fa.ListenAddr == fb.ListenAddr && fa.WWWRoot == fb.WWWRoot &&
         fa.BackendProxy.Prefix == fb.BackendProxy.Prefix &&
         fa.BackendProxy.ProxyTaret == fb.BackendProxy.ProxyTaret &&
         SameConfig(fa.ShellLog, fb.ShellLog) && fa.StopSignal == fb.StopSignal &&
         fa.StopGraceSeconds == fb.StopGraceSeconds && ba.Enable == bb.Enable &&
         ba.EntryPoint == bb.EntryPoint && ba.ListenAddr == bb.ListenAddr &&
         SameConfig(ba.ShellLog, bb.ShellLog) && ba.StopSignal == bb.StopSignal &&
         ba.StopGraceSeconds == bb.StopGraceSeconds;
}

// Checked without the reader's own UTF-8 decoder: each sequence is decoded
// by its lead byte's length, then its value must need that length and be a
// scalar value (no surrogate, not above U+10FFFF).
inline bool IsValidUtf8(std::string_view s) {
  for (size_t pos = 0; pos < s.size();) {
    const unsigned char lead = static_cast<unsigned char>(s[pos]);
    size_t length = lead < 0x80         ? 1
                    : lead >> 5 == 0x6  ? 2
                    : lead >> 4 == 0xE  ? 3
                    : lead >> 3 == 0x1E ? 4
                                        : 0;
    if (length == 0 || s.size() - pos < length) return false;
    char32_t cp = length == 1 ? lead : lead & (0x7F >> length);
    for (size_t i = 1; i < length; ++i) {
      const unsigned char b = static_cast<unsigned char>(s[pos + i]);
      if ((b & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (b & 0x3F);
    }
    constexpr char32_t kMinimum[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < kMinimum[length] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
    pos += length;
  }
  return true;
}

// True when every string field of `config` is valid UTF-8.
inline bool StringsAreValidUtf8(const ConfigJSON& config) {
  for (const std::string* s :
       {&config.Frontend.EntryPoint, &config.Frontend.ListenAddr, &config.Frontend.WWWRoot,
        &config.Frontend.BackendProxy.Prefix, &config.Frontend.BackendProxy.ProxyTaret,
        &config.Frontend.ShellLog.FileName, &config.Backend.EntryPoint, &config.Backend.ListenAddr,
        &config.Backend.ShellLog.FileName}) {
    if (!IsValidUtf8(*s)) return false;
  }
  return true;
}

}  // namespace kelto::testing
