/*
 * Rebuilds the byte stream of a log from its backups and its active file. ReadStoredLog picks the
 * backups by name from the active file's folder, unpacks the gzip ones through Gunzip and joins
 * them in name order, with the active file last. A fault does not stop it: the error text grows
 * while reading goes on, so the bytes may be partial when the error is not empty.
 */
#include "tests/support/stored_log.h"

#include <zlib.h>

#include <fstream>
#include <map>
#include <sstream>
#include <system_error>

namespace kelto::testing {

namespace fs = std::filesystem;

namespace {

bool ReadAll(const fs::path& path, std::string* out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream content;
  content << in.rdbuf();
  *out = content.str();
  return true;
}

bool EndsWith(const std::string& s, const std::string& end) {
  return s.size() >= end.size() && s.compare(s.size() - end.size(), end.size(), end) == 0;
}

}  // namespace

bool Gunzip(const std::string& compressed, std::string* out) {
  z_stream z{};
  // 15 is the largest window, and 16 more makes zlib accept a gzip wrapper only.
  if (inflateInit2(&z, 15 + 16) != Z_OK) return false;
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(compressed.data()));
  z.avail_in = static_cast<uInt>(compressed.size());
  char buf[1 << 16];
  int rc;
  do {
    z.next_out = reinterpret_cast<Bytef*>(buf);
    z.avail_out = sizeof buf;
    rc = inflate(&z, Z_NO_FLUSH);
    // Input cut short ends here too: with nothing left to read, inflate makes no progress and
    // returns Z_BUF_ERROR.
    if (rc != Z_OK && rc != Z_STREAM_END) break;
    out->append(buf, sizeof buf - z.avail_out);
  } while (rc != Z_STREAM_END);
  // Bytes left after the stream's end, such as a second gzip member, make the result false.
  const bool complete = rc == Z_STREAM_END && z.avail_in == 0;
  inflateEnd(&z);
  return complete;
}

StoredLog ReadStoredLog(const fs::path& active) {
  StoredLog log;
  const std::string name = active.filename().string();
  const size_t dot = name.rfind('.');
  const std::string stem = dot == std::string::npos ? name : name.substr(0, dot);
  // For frontend.log the stem is frontend and the extension .log, so frontend-1.log.gz matches
  // below under the key frontend-1.log.
  const std::string ext = dot == std::string::npos ? "" : name.substr(dot);
  // A backup and its compressed twin share one key, the name without ".gz".
  std::map<std::string, std::string> backups;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(active.parent_path(), ec)) {
    const std::string entry = e.path().filename().string();
    if (entry.rfind(stem + "-", 0) != 0) continue;
    const bool gz = EndsWith(entry, ext + ".gz");
    if (!gz && !EndsWith(entry, ext)) continue;
    std::string raw, content;
    if (!ReadAll(e.path(), &raw)) {
      log.error += "cannot read " + entry + "; ";
      continue;
    }
    if (gz && !Gunzip(raw, &content)) log.error += entry + " is not a complete gzip file; ";
    if (!gz) content = std::move(raw);
    const std::string key = gz ? entry.substr(0, entry.size() - 3) : entry;
    auto [it, inserted] = backups.emplace(key, content);
    if (!inserted && it->second != content) log.error += key + " and its twin differ; ";
  }
  for (const auto& [key, content] : backups) log.bytes += content;
  log.backups = static_cast<int>(backups.size());
  std::string current;
  if (fs::exists(active, ec) && !ReadAll(active, &current)) log.error += "cannot read " + name;
  log.bytes += current;
  return log;
}

}  // namespace kelto::testing
