#include "store/connection_pool.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

namespace trevolo {

ConnectionLease::~ConnectionLease() {
  if (conn_ != nullptr) pool_->Release(std::move(conn_), opened_);
}

void ConnectionLease::Drop() {
  if (conn_ == nullptr) return;
  (void)conn_->Close();
  conn_.reset();
}

Result<std::shared_ptr<ConnectionPool>> ConnectionPool::Open(std::string_view db_path,
                                                             const StoreOptions& options) {
  if (sqlite3_threadsafe() == 0) {
    return Error("sqlite3: the SQLite library was built without thread safety");
  }
  // SQLite's allocation statistics take one process-wide mutex around every allocation; the
  // store reads none of them. Takes effect only before SQLite's first use in the process.
  static const bool kNoMemoryStatistics = [] {
    return sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0) == SQLITE_OK;
  }();
  (void)kNoMemoryStatistics;
  std::string filename(db_path);
  if (filename.starts_with("file:")) {
    // The option joins the URI's own query, if any, before a fragment, if any.
    const size_t end = std::min(filename.find('#'), filename.size());
    const bool has_query = filename.find('?') < end;
    filename.insert(end, has_query ? "&_foreign_keys=on" : "?_foreign_keys=on");
  } else if (const size_t query = filename.find('?'); query != std::string::npos) {
    filename.resize(query);
  }
  return std::make_shared<ConnectionPool>(std::move(filename), options);
}

ConnectionPool::~ConnectionPool() {
  (void)Close();
  if (const int fd = stamp_fd_.load(); fd >= 0) ::close(fd);
}

Result<ConnectionLease> ConnectionPool::Acquire() {
  uint64_t opened = 0;
  {
    MutexLock lock(mu_);
    if (closed_) return Error("sql: database is closed");
    if (!idle_.empty()) {
      Idle idle = std::move(idle_.back());
      idle_.pop_back();
      return ConnectionLease(this, std::move(idle.conn), idle.opened);
    }
    opened = opened_++;
  }
  // Opening does file I/O; other threads keep using the pool meanwhile.
  Result<std::unique_ptr<SqliteConnection>> conn = SqliteConnection::Open(filename_, options_);
  if (!conn.ok()) return conn.error();
  return ConnectionLease(this, std::move(*conn), opened);
}

void ConnectionPool::Release(std::unique_ptr<SqliteConnection> conn, uint64_t opened) {
  // A connection still inside a transaction would keep its lock on the file while idle and
  // block every writer: it is closed, which ends the transaction.
  if (sqlite3_get_autocommit(conn->handle()) != 0) {
    MutexLock lock(mu_);
    if (!closed_ && idle_.size() < options_.max_idle_connections) {
      idle_.push_back(Idle{opened, std::move(conn)});
      return;
    }
  }
  (void)conn->Close();
}

std::optional<ChangeStamp> ConnectionPool::ReadStampFile() {
  int fd = stamp_fd_.load(std::memory_order_acquire);
  if (fd == kNoStampFile) return std::nullopt;
  if (fd < 0) {
    MutexLock lock(stamp_mu_);
    fd = stamp_fd_.load(std::memory_order_relaxed);
    if (fd == -1) {
      const bool plain =
          !filename_.empty() && filename_ != ":memory:" && !filename_.starts_with("file:");
      // A file not made yet is looked for again at the next call.
      fd = plain ? ::open(filename_.c_str(), O_RDONLY | O_CLOEXEC) : kNoStampFile;
      if (fd != -1) stamp_fd_.store(fd, std::memory_order_release);
    }
    if (fd < 0) return std::nullopt;
  }
  unsigned char header[kChangeStampHeaderBytes];
  if (::pread(fd, header, sizeof header, 0) != static_cast<ssize_t>(sizeof header)) {
    return std::nullopt;
  }
  return ChangeStampOfHeader(header);
}

uint64_t ConnectionPool::GenerationOfStamp(const ChangeStamp& stamp) {
  MutexLock lock(stamp_mu_);
  if (stamp != last_stamp_) {
    last_stamp_ = stamp;
    return generation_.fetch_add(1) + 1;
  }
  return generation_.load();
}

Result<uint64_t> ConnectionPool::Generation() {
  if (closed_.load(std::memory_order_acquire)) return Error("sql: database is closed");
  // In rollback-journal mode the file's change stamp is one for every connection and every
  // program: compare it with the last one seen. The same bytes are read as a connection would
  // read them (SqliteConnection::ReadChangeStamp), from the pool's own descriptor.
  if (std::optional<ChangeStamp> stamp = ReadStampFile()) return GenerationOfStamp(*stamp);
  Result<ConnectionLease> conn = Acquire();
  if (!conn.ok()) return conn.error();
  if (std::optional<ChangeStamp> stamp = (*conn)->ReadChangeStamp()) {
    return GenerationOfStamp(*stamp);
  }
  // Otherwise (WAL mode among others) each connection tells what it has seen since its own
  // last look; leaving the stamp behind counts as a change.
  Result<bool> changed = (*conn)->ChangedSinceLastLook();
  if (!changed.ok()) return changed.error();
  bool left_stamp = false;
  {
    MutexLock lock(stamp_mu_);
    left_stamp = last_stamp_.has_value();
    last_stamp_.reset();
  }
  if (*changed || left_stamp) return generation_.fetch_add(1) + 1;
  return generation_.load();
}

size_t ConnectionPool::idle_count() {
  MutexLock lock(mu_);
  return idle_.size();
}

void ConnectionPool::ReleaseIdle(size_t keep) {
  std::vector<Idle> taken;
  {
    MutexLock lock(mu_);
    taken.swap(idle_);  // leased to this call: no other thread uses them meanwhile
  }
  if (taken.empty()) return;
  // The keep opened first, in the order they were returned in (most recently returned last).
  std::vector<uint64_t> order;
  order.reserve(taken.size());
  for (const Idle& idle : taken) order.push_back(idle.opened);
  std::sort(order.begin(), order.end());
  const uint64_t newest_kept = keep == 0 ? 0 : order[std::min(keep, order.size()) - 1];
  for (Idle& idle : taken) {
    if (keep == 0 || idle.opened > newest_kept) {
      (void)idle.conn->Close();
    } else {
      sqlite3_db_release_memory(idle.conn->handle());
      Release(std::move(idle.conn), idle.opened);
    }
  }
}

Status ConnectionPool::Close() {
  std::vector<Idle> idle;
  {
    MutexLock lock(mu_);
    closed_ = true;
    idle.swap(idle_);
  }
  Status first;
  for (auto& entry : idle) {
    if (Status s = entry.conn->Close(); !s.ok() && first.ok()) first = s;
  }
  return first;
}

}  // namespace trevolo
