#pragma once

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "platform/io.h"

namespace treacle::testing {

// Delivers one scripted chunk per Read (cut to the caller's buffer, the rest
// kept for the next Read); after the last chunk every Read reports `last`.
// Counts its Read calls so that tests can check how often a source is asked.
class ChunkReader : public Reader {
 public:
  explicit ChunkReader(std::vector<std::string> chunks, Error last = ErrEOF)
      : chunks_(std::move(chunks)), last_(std::move(last)) {}

  IOResult Read(std::span<uint8_t> p) override {
    ++calls;
    sizes.push_back(p.size());
    if (next_ >= chunks_.size()) return {0, last_};
    std::string& chunk = chunks_[next_];
    size_t n = std::min(p.size(), chunk.size());
    std::memcpy(p.data(), chunk.data(), n);
    chunk.erase(0, n);
    if (chunk.empty()) ++next_;
    // The final chunk may carry the last error with it.
    if (next_ >= chunks_.size() && withLast) return {n, last_};
    return {n, {}};
  }

  int calls = 0;
  std::vector<size_t> sizes;  // buffer length of every Read
  bool withLast = false;      // deliver `last` together with the final chunk

 private:
  std::vector<std::string> chunks_;
  size_t next_ = 0;
  Error last_;
};

// Collects everything written to it, keeping the bytes of each write apart.
class CollectWriter : public Writer {
 public:
  IOResult Write(std::span<const uint8_t> p) override {
    writes.push_back(std::string(p.begin(), p.end()));
    data.append(p.begin(), p.end());
    return {p.size(), {}};
  }
  std::string data;
  std::vector<std::string> writes;
};

}  // namespace treacle::testing
