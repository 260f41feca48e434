/*
 * Implements host-side I/O callbacks for the library's C interface. InputSource::record fills a
 * read record whose user_data is the source itself. Its static read_ranges counts the call, spends
 * any injected latency, enforces the per-call range limit and fills each range through the
 * subclass's read_range, from a file descriptor or a caller's buffer. OutputSink::callbacks builds
 * the write record the same way: write_cb counts calls and bytes around the subclass's append, and
 * flush and position are offered only on request. read_file reuses the read path to load a whole
 * file.
 */
#include "host_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>

namespace tavren::ann {
namespace {

void wait_ns(uint64_t ns, LatencyMode mode) {
    if (ns == 0) return;
    if (mode == LatencyMode::Spin) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::nanoseconds(ns);
        while (std::chrono::steady_clock::now() < until) {
        }
        return;
    }
    timespec deadline;
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    // Adds the wait to an absolute deadline. Example: now at 0.9 s of a second plus 0.2 s gives
    // tv_nsec 1.1e9, which the next step carries into tv_sec.
    deadline.tv_sec += static_cast<time_t>(ns / 1'000'000'000);
    deadline.tv_nsec += static_cast<long>(ns % 1'000'000'000);
    if (deadline.tv_nsec >= 1'000'000'000) {
        deadline.tv_nsec -= 1'000'000'000;
        deadline.tv_sec += 1;
    }
    // Because the deadline is absolute, a sleep interrupted by a signal resumes toward the same
    // instant rather than restarting the full wait.
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &deadline, nullptr) == EINTR) {
    }
}

std::runtime_error sys_error(const std::string& what, const std::string& path) {
    return std::runtime_error(path + ": " + what + ": " + std::strerror(errno));
}

}  // namespace

FfiInputFile InputSource::record() {
    FfiInputFile f{};
    f.user_data = this;
    f.read_ranges_fn = &InputSource::read_ranges;
    f.read_latency_ns = latency_hint_ns();
    f.io_block_size = io_block_size_;
    f.max_ranges_per_call = max_ranges_;
    return f;
}

uint64_t InputSource::latency_hint_ns() const {
    if (!give_latency_hint_) return 0;
    return latency_ns_ != 0 ? latency_ns_ : idle_latency_hint_ns();
}

int InputSource::read_ranges(void* user_data, const FfiReadRange* ranges, size_t count) {
    auto* self = static_cast<InputSource*>(user_data);
    uint64_t bytes = 0;
    // The call, its ranges and bytes are counted, and the latency spent, before any check, so
    // refused calls appear in the counters too.
    for (size_t i = 0; i < count; ++i) bytes += ranges[i].len;
    self->counters_.add(count, bytes);
    wait_ns(self->latency_ns_, self->latency_mode_);
    if (self->max_ranges_ != 0 && count > self->max_ranges_) {
        self->failures_.fetch_add(1);
        return 1;
    }
    // Stops at the first bad range. Ranges before it have already been filled, yet the whole call
    // reports failure.
    for (size_t i = 0; i < count; ++i) {
        if (ranges[i].len != 0 && ranges[i].buf == nullptr) {
            self->failures_.fetch_add(1);
            return 1;
        }
        if (!self->read_range(ranges[i].offset, ranges[i].buf, ranges[i].len)) {
            self->failures_.fetch_add(1);
            return 1;
        }
    }
    return 0;
}

FileSource::FileSource(const std::string& path) {
    fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // The size is taken once here, so later reads are bounded by the file's length at open time.
    if (fd_ < 0) throw sys_error("cannot open", path);
    struct stat st;
    if (::fstat(fd_, &st) != 0) {
        ::close(fd_);
        throw sys_error("cannot stat", path);
    }
    size_ = static_cast<uint64_t>(st.st_size);
}

FileSource::~FileSource() {
    if (fd_ >= 0) ::close(fd_);
}

bool FileSource::read_range(uint64_t offset, uint8_t* buf, uint64_t len) const {
    // Written as len > size_ - offset, so a huge offset + len cannot wrap around and pass the
    // check.
    if (offset > size_ || len > size_ - offset) return false;
    uint64_t done = 0;
    while (done < len) {
        ssize_t got = ::pread(fd_, buf + done, len - done, static_cast<off_t>(offset + done));
        if (got < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        // A zero-byte pread means the file ended before the range did, so the range cannot be
        // filled completely.
        if (got == 0) return false;
        done += static_cast<uint64_t>(got);
    }
    return true;
}

bool MemorySource::read_range(uint64_t offset, uint8_t* buf, uint64_t len) const {
    if (offset > size_ || len > size_ - offset) return false;
    // A zero-length range may carry a null buffer, so the copy is skipped for it.
    if (len != 0) std::memcpy(buf, data_ + offset, len);
    return true;
}

FfiOutputCallbacks OutputSink::callbacks(bool with_flush, bool with_position) {
    FfiOutputCallbacks cb{};
    cb.user_data = this;
    cb.write_fn = &OutputSink::write_cb;
    cb.flush_fn = with_flush ? &OutputSink::flush_cb : nullptr;
    // A null pointer tells the library that the optional callback is absent.
    cb.position_fn = with_position ? &OutputSink::position_cb : nullptr;
    return cb;
}

int OutputSink::write_cb(void* user_data, const uint8_t* bytes, size_t len) {
    auto* self = static_cast<OutputSink*>(user_data);
    ++self->write_calls_;
    // An empty write with a null pointer is accepted. A failed append is counted as a call but
    // adds nothing to bytes_.
    if (len != 0 && bytes == nullptr) return 1;
    if (!self->append(bytes, len)) return 1;
    self->bytes_ += len;
    return 0;
}

int OutputSink::flush_cb(void* user_data) {
    auto* self = static_cast<OutputSink*>(user_data);
    ++self->flush_calls_;
    return self->flush() ? 0 : 1;
}

int64_t OutputSink::position_cb(void* user_data) { return static_cast<OutputSink*>(user_data)->position(); }

FileSink::FileSink(const std::string& path, bool sync) : path_(path), sync_(sync) {
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd_ < 0) throw sys_error("cannot create", path);
}

FileSink::~FileSink() {
    if (fd_ >= 0) ::close(fd_);
}

void FileSink::close() {
    if (fd_ < 0) return;
    int rc = ::close(fd_);
    // fd_ is set to -1 before the check, so the destructor never closes the descriptor a second
    // time, even after a throw.
    fd_ = -1;
    if (rc != 0) throw sys_error("close failed", path_);
}

bool FileSink::append(const uint8_t* bytes, size_t len) {
    if (fd_ < 0) return false;
    size_t done = 0;
    // Loops because write(2) may store fewer bytes than asked; EINTR retries the remainder.
    while (done < len) {
        ssize_t put = ::write(fd_, bytes + done, len - done);
        if (put < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<size_t>(put);
    }
    return true;
}

// Without sync, a flush only reports whether the file is still open.
bool FileSink::flush() { return fd_ >= 0 && (!sync_ || ::fsync(fd_) == 0); }

int64_t FileSink::position() {
    if (fd_ < 0) return -1;
    return static_cast<int64_t>(::lseek(fd_, 0, SEEK_CUR));
}

bool MemorySink::append(const uint8_t* bytes, size_t len) {
    try {
        while (len > 0) {
            const size_t used = static_cast<size_t>(size_ % kBlock);
            // A new block is added only when size_ is on a block boundary and every block is full.
            // Example: size_ = 8 MiB gives used 0 and 8 MiB / kBlock = 1 = blocks_.size(), so a
            // second block is pushed.
            if (used == 0 && size_ / kBlock == blocks_.size()) {
                blocks_.push_back(std::unique_ptr<uint8_t[]>(new uint8_t[kBlock]));
            }
            const size_t n = std::min(len, kBlock - used);
            std::memcpy(blocks_.back().get() + used, bytes, n);
            bytes += n;
            len -= n;
            size_ += n;
        }
    } catch (const std::bad_alloc&) {
        // Bytes copied before the failed allocation remain in size_.
        return false;
    }
    return true;
}

std::vector<uint8_t> MemorySink::take() {
    std::vector<uint8_t> out;
    out.reserve(size_);
    for (size_t b = 0; b < blocks_.size(); ++b) {
        // Every block but the last is full. The last holds size_ - b * kBlock bytes, for example 3
        // MiB when size_ is 19 MiB.
        const size_t n = static_cast<size_t>(std::min<uint64_t>(kBlock, size_ - b * kBlock));
        out.insert(out.end(), blocks_[b].get(), blocks_[b].get() + n);
    }
    blocks_.clear();
    // After take the sink is empty and can collect a new output from the start.
    size_ = 0;
    return out;
}

std::vector<uint8_t> read_file(const std::string& path) {
    FileSource src(path);
    std::vector<uint8_t> bytes(src.size());
    FfiInputFile rec = src.record();
    // One range covering the whole file goes through the same callback as the readers, so counters
    // and failure checks apply. An empty file gives a zero-length range, which is accepted.
    FfiReadRange range{0, bytes.data(), bytes.size()};
    if (rec.read_ranges_fn(rec.user_data, &range, 1) != 0) throw std::runtime_error(path + ": read failed");
    return bytes;
}

}  // namespace tavren::ann
