#include "iocontrol/throttle.h"

#include <algorithm>
#include <utility>

namespace treacle::iocontrol {

throttledReader::throttledReader(std::shared_ptr<Reader> wrap, int32_t perSec, Duration maxBurst)
    : wrap(std::move(wrap)), limiter(newRateLimiter(perSec, maxBurst)) {}

throttledReader::throttledReader(std::shared_ptr<Reader> wrap, int32_t perSec, Duration maxBurst,
                                 std::shared_ptr<clock::Clock> time)
    : wrap(std::move(wrap)), limiter(perSec, maxBurst, std::move(time)) {}

IOResult throttledReader::Read(std::span<uint8_t> p) {
  const int32_t canDo = limiter.CanDo();
  if (p.size() <= static_cast<size_t>(canDo)) {
    IOResult got = wrap->Read(p);
    // A count beyond the buffer cannot be true; never count more than fitted.
    limiter.Did(static_cast<int32_t>(std::min(got.n, p.size())));
    return got;
  }
  IOResult got;
  if (canDo > 0) got = wrap->Read(p.first(static_cast<size_t>(canDo)));
  // The request did not fit: the batch ends here, also after an error or the
  // end of the stream. The bytes just read are not counted, since Limit has
  // restarted the count.
  limiter.Limit();
  return got;
}

throttledWriter::throttledWriter(std::shared_ptr<Writer> wrap, int32_t perSec, Duration maxBurst)
    : wrap(std::move(wrap)), limiter(newRateLimiter(perSec, maxBurst)) {}

throttledWriter::throttledWriter(std::shared_ptr<Writer> wrap, int32_t perSec, Duration maxBurst,
                                 std::shared_ptr<clock::Clock> time)
    : wrap(std::move(wrap)), limiter(perSec, maxBurst, std::move(time)) {}

IOResult throttledWriter::Write(std::span<const uint8_t> p) {
  size_t written = 0;
  for (;;) {
    const int32_t canDo = limiter.CanDo();
    const std::span<const uint8_t> rest = p.subspan(written);
    if (rest.size() <= static_cast<size_t>(canDo)) {
      IOResult put = wrap->Write(rest);
      const size_t n = std::min(put.n, rest.size());
      limiter.Did(static_cast<int32_t>(n));
      return {written + n, put.err};
    }
    // An empty chunk when nothing is allowed: the wrapped writer still sees
    // one call per batch.
    IOResult put = wrap->Write(rest.first(static_cast<size_t>(canDo)));
    // A chunk taken in part is no failure: the next pass goes on from the
    // first byte not written. A count beyond the chunk cannot be true.
    written += std::min(put.n, static_cast<size_t>(canDo));
    if (put.err) return {written, put.err};
    limiter.Limit();
  }
}

std::shared_ptr<ThrottlerReader> ThrottledReader(std::shared_ptr<Reader> r, int32_t bytesPerSec, Duration maxBurst) {
  return std::make_shared<throttledReader>(std::move(r), bytesPerSec, maxBurst);
}

std::shared_ptr<ThrottlerWriter> ThrottledWriter(std::shared_ptr<Writer> w, int32_t bytesPerSec, Duration maxBurst) {
  return std::make_shared<throttledWriter>(std::move(w), bytesPerSec, maxBurst);
}

}  // namespace treacle::iocontrol
