// Error: what failed and why, as one text, optionally wrapping the error that caused it.
//
// The text of a wrapped error is "context: inner text". The kind says what a caller may do
// about the error (retry, answer 404, ...); Is(kind) looks along the whole chain, so a caller
// can recognise for example a UNIQUE violation behind "database error: ...".
//
// Error values are immutable and cheap to copy (the inner chain is shared).
#pragma once

#include <memory>
#include <string>
#include <string_view>

namespace trevolo {

enum class ErrorKind {
  kOther,             // nothing more specific to say
  kNotFound,          // the thing asked for does not exist ("activity not found")
  kConstraint,        // a store constraint refused a write (UNIQUE violation)
  kBusy,              // the database stayed locked past the busy timeout
  kCanceled,          // the operation's cancellation token was triggered
  kDeadlineExceeded,  // a deadline passed before the work finished
  kTransport,         // no usable response from a remote peer (connect, TLS, time limit)
  kStatus,            // a remote peer answered with an unexpected HTTP status
  kDecode,            // input did not decode (JSON, FIT, timestamps)
  kIo,                // a file-system operation failed
  kInvalidArgument,   // the caller passed something unusable
  kServerClosed,      // the HTTP server was shut down on purpose
  kRateLimited,       // not attempted: the remote service asked to wait, and the wait lasts
};

class Error {
 public:
  // A new error with the given text and kind.
  explicit Error(std::string message, ErrorKind kind = ErrorKind::kOther);

  // An error whose text is context + ": " + inner's text, of the given kind; inner stays
  // reachable through Inner() and Is().
  static Error Wrap(std::string_view context, const Error& inner,
                    ErrorKind kind = ErrorKind::kOther);

  // An error whose text is prefix + inner's text exactly (no separator added).
  static Error WrapRaw(std::string_view prefix, const Error& inner,
                       ErrorKind kind = ErrorKind::kOther);

  const std::string& message() const { return message_; }
  ErrorKind kind() const { return kind_; }

  // The wrapped error, or nullptr.
  const Error* Inner() const { return inner_.get(); }

  // True when this error or any error it wraps has the given kind.
  bool Is(ErrorKind kind) const;

 private:
  std::string message_;
  ErrorKind kind_;
  std::shared_ptr<const Error> inner_;
};

}  // namespace trevolo
