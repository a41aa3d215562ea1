// Reading a stored activity's FIT file for an answer (the series, and every route that decodes
// the file), with the memory of those reads bounded for the whole service: a file is read only
// when its bytes fit into what all reads under way may hold together (kActivityFileBytesAtOnce)
// and fewer than kActivityFileReadsAtOnce are under way. A read that does not fit waits a
// little for one to end, then gives up (the route answers 503). A file larger than the whole
// allowance is never read.
//
//   ActivityFileRead file = ReadActivityFile(path, reads);
//   if (file.outcome == ActivityFileRead::kOk) Decode(file.bytes);  // the share is held until
//                                                                   // `file` goes away
//
// Thread safety: ActivityFileReads may be used from any thread at the same time; one
// ActivityFileRead belongs to one thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <string>

namespace trevolo {

// Bytes of activity files that all reads under way may hold together; also the largest file
// that is read at all. No activity file comes near it (a day at one record a second is a few
// MiB).
inline constexpr size_t kActivityFileBytesAtOnce = size_t{256} << 20;
// Reads under way at once, whatever their size.
inline constexpr size_t kActivityFileReadsAtOnce = 4;
// How long a read waits for room before it gives up.
inline constexpr std::chrono::milliseconds kActivityFileReadWait = std::chrono::seconds(10);

class ActivityFileReads {
 public:
  explicit ActivityFileReads(size_t bytes_at_once = kActivityFileBytesAtOnce,
                             size_t reads_at_once = kActivityFileReadsAtOnce,
                             std::chrono::milliseconds wait = kActivityFileReadWait);
  ActivityFileReads(const ActivityFileReads&) = delete;
  ActivityFileReads& operator=(const ActivityFileReads&) = delete;

  // A share of the allowance, given back when it goes away.
  class Share {
   public:
    Share() = default;
    Share(Share&& other) noexcept;
    Share& operator=(Share&& other) noexcept;
    ~Share();
    bool held() const { return owner_ != nullptr; }

   private:
    friend class ActivityFileReads;
    Share(ActivityFileReads* owner, size_t bytes) : owner_(owner), bytes_(bytes) {}
    void Release();
    ActivityFileReads* owner_ = nullptr;
    size_t bytes_ = 0;
  };

  // Waits up to the configured time until a read of `bytes` fits; an empty share when it does
  // not in time. REQUIRES: bytes <= bytes_at_once().
  Share Enter(size_t bytes);

  size_t bytes_at_once() const { return bytes_at_once_; }

 private:
  void Leave(size_t bytes);

  const size_t bytes_at_once_;
  const size_t reads_at_once_;
  const std::chrono::milliseconds wait_;
  std::mutex mu_;
  std::condition_variable room_;
  size_t bytes_held_ = 0;  // guarded by mu_
  size_t reads_ = 0;       // guarded by mu_
};

struct ActivityFileRead {
  enum Outcome {
    kOk,
    kMissing,   // no such file (or a folder on its path is missing)
    kTooLarge,  // larger than the whole allowance: error says how large
    kBusy,      // no room for it in time: try again later
    kFailed,    // error says why
  };
  Outcome outcome = kFailed;
  std::string bytes;  // kOk: the whole file
  std::string error;
  ActivityFileReads::Share share;  // kOk: held while bytes are
};

// Reads the regular file at path whole, within the allowance of reads.
ActivityFileRead ReadActivityFile(const std::string& path, ActivityFileReads& reads);

}  // namespace trevolo
