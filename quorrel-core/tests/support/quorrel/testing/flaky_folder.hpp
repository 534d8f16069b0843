/*
 * Serves a FUSE directory from a test thread by speaking the kernel protocol directly on
 * /dev/fuse. The constructor opens the device, mounts with its descriptor and starts serve(),
 * which reads one request at a time and passes it to answer(), which replies through reply(). Only
 * the root directory exists; lookups fail with ENOENT, so the entries can be listed but not
 * opened. The destructor unmounts, which makes the device read fail so serve() returns, then joins
 * the thread and closes the descriptor, in that order.
 */
#pragma once
// A folder whose listing fails part-way, as a network folder's may: a small FUSE file system
// served by a thread of the test. It holds `entries` empty files "0", "1", ... and hands
// them out `batch` at a time; the read of the second batch fails with an I/O error
// `failures` times before it succeeds. Mounting needs the privileges to mount; without them
// mounted() is false and the test skips.
#if defined(__linux__)

#include <dirent.h>
#include <fcntl.h>
#include <linux/fuse.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace quorrel::testing {

class FlakyFolder {
 public:
  FlakyFolder(std::filesystem::path mount_point, unsigned entries, unsigned batch, unsigned failures)
      : mount_point_(std::move(mount_point)), entries_(entries), batch_(batch), failures_(failures) {
    std::filesystem::create_directories(mount_point_);
    fd_ = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
    // Without access to the device nothing is mounted and no thread starts, so mounted() stays
    // false.
    if (fd_ < 0) return;
    // The mount reads its connection from the fd option; rootmode is octal and 40000 is the
    // directory file type.
    const std::string options = "fd=" + std::to_string(fd_) + ",rootmode=40000,user_id=0,group_id=0";
    if (::mount("flaky", mount_point_.c_str(), "fuse", MS_NOSUID | MS_NODEV, options.c_str()) != 0) return;
    mounted_ = true;
    // The server starts only after a successful mount, so the destructor joins a thread only when
    // one is serving.
    server_ = std::thread([this] { serve(); });
  }

  ~FlakyFolder() {
    if (mounted_) ::umount2(mount_point_.c_str(), MNT_DETACH);  // ends the connection: serve() returns
    if (server_.joinable()) server_.join();
    // Closing comes after the join so serve() never reads from a closed or reused descriptor.
    if (fd_ >= 0) ::close(fd_);
  }

  FlakyFolder(const FlakyFolder&) = delete;
  FlakyFolder& operator=(const FlakyFolder&) = delete;

  bool mounted() const { return mounted_; }
  // Atomic because the server thread counts failures while the test thread reads the count.
  unsigned failed_reads() const { return failed_.load(); }

 private:
  void serve() {
    // One read returns one request; the buffer is far larger than the 4096-byte max_write this
    // server announces in its INIT reply.
    std::vector<char> request(1 << 17);
    for (;;) {
      const ssize_t n = ::read(fd_, request.data(), request.size());
      // Both errors are retried; any other error or a read shorter than a header ends serve(),
      // which is how an unmount stops it.
      if (n < 0 && (errno == EINTR || errno == ENOENT)) continue;
      if (n < static_cast<ssize_t>(sizeof(fuse_in_header))) return;
      fuse_in_header in{};
      // Copied out because the byte buffer need not be aligned for the header struct.
      std::memcpy(&in, request.data(), sizeof in);
      answer(in, request.data() + sizeof in);
    }
  }

  void answer(const fuse_in_header& in, const char* body) {
    switch (in.opcode) {
      case FUSE_INIT: {
        fuse_init_in init{};
        // in.len counts the header too, so at most the body the kernel sent is copied and the rest
        // of init stays zero.
        std::memcpy(&init, body, std::min(sizeof init, std::size_t{in.len - sizeof in}));
        fuse_init_out out{};
        out.major = FUSE_KERNEL_VERSION;
        // Answers with the lower of the kernel's minor version and the one these headers know, so
        // both sides use a protocol they share.
        out.minor = std::min<uint32_t>(init.minor, FUSE_KERNEL_MINOR_VERSION);
        out.max_readahead = init.max_readahead;
        out.max_write = 4096;
        out.max_background = 4;
        out.congestion_threshold = 3;
        out.time_gran = 1;
        return reply(in, 0, &out, sizeof out);
      }
      case FUSE_GETATTR: {
        fuse_attr_out out{};
        // Every GETATTR is answered as the root directory, whatever node it names.
        out.attr.ino = FUSE_ROOT_ID;
        out.attr.mode = S_IFDIR | 0755;
        out.attr.nlink = 2;
        out.attr.blksize = 4096;
        return reply(in, 0, &out, sizeof out);
      }
      case FUSE_OPENDIR: {
        fuse_open_out out{};
        // The handle is arbitrary: no later request here looks at it.
        out.fh = 1;
        return reply(in, 0, &out, sizeof out);
      }
      case FUSE_READDIR: {
        fuse_read_in read{};
        std::memcpy(&read, body, sizeof read);
        // Only reads starting at offset batch_, the second batch, fail. With entries 10, batch 4
        // and failures 2: offset 0 gives "0" to "3"; offset 4 fails twice, then gives "4" to "7";
        // offset 8 gives "8" and "9"; offset 10 gives an empty listing, which ends the directory.
        if (read.offset == batch_ && failed_.load() < failures_) {
          failed_.fetch_add(1);
          return reply(in, -EIO, nullptr, 0);
        }
        const std::vector<char> listing = list(read.offset, read.size);
        return reply(in, 0, listing.data(), listing.size());
      }
      case FUSE_RELEASEDIR:
      case FUSE_FLUSH:
        return reply(in, 0, nullptr, 0);
      case FUSE_FORGET:
      case FUSE_BATCH_FORGET:
      case FUSE_INTERRUPT:
        // The kernel expects no reply to these.
        return;  // these take no answer
      case FUSE_LOOKUP:
        // Nothing exists below the root.
        return reply(in, -ENOENT, nullptr, 0);
      default:
        // Every other request is refused as not implemented.
        return reply(in, -ENOSYS, nullptr, 0);
    }
  }

  // Up to one batch of entries from `offset` on; each entry's offset is the next one's index.
  std::vector<char> list(uint64_t offset, uint32_t size) const {
    std::vector<char> out;
    // An offset at or past entries_ yields an empty listing.
    const uint64_t end = std::min<uint64_t>(entries_, offset + batch_);
    for (uint64_t i = offset; i < end; ++i) {
      const std::string name = std::to_string(i);
      fuse_dirent dirent{};
      // Offset by 2 so no entry's inode is 0 or the root's id.
      dirent.ino = i + 2;
      // The kernel resumes the next read at this offset, which keeps the batch arithmetic of
      // answer() in step with what was listed.
      dirent.off = i + 1;
      dirent.namelen = static_cast<uint32_t>(name.size());
      dirent.type = DT_REG;
      // A record is the dirent header up to the name, then the name, padded to 8 bytes; "12" gives
      // 24 + 2 = 26 bytes, padded to 32.
      std::string record(FUSE_NAME_OFFSET, '\0');
      std::memcpy(record.data(), &dirent, FUSE_NAME_OFFSET);
      record += name;
      record.resize(FUSE_DIRENT_ALIGN(record.size()), '\0');
      // A record that would overflow the kernel's buffer is left for the next read, which starts
      // at the last sent entry's off.
      if (out.size() + record.size() > size) break;
      out.insert(out.end(), record.begin(), record.end());
    }
    return out;
  }

  void reply(const fuse_in_header& in, int32_t error, const void* body, std::size_t size) {
    fuse_out_header out{};
    // len counts the header plus the body.
    out.len = static_cast<uint32_t>(sizeof out + size);
    out.error = error;
    // unique ties the reply to its request.
    out.unique = in.unique;
    std::vector<char> bytes(sizeof out + size);
    std::memcpy(bytes.data(), &out, sizeof out);
    if (size > 0) std::memcpy(bytes.data() + sizeof out, body, size);
    (void)!::write(fd_, bytes.data(), bytes.size());
  }

  std::filesystem::path mount_point_;
  unsigned entries_;
  unsigned batch_;
  unsigned failures_;
  // Counts EIO answers so far; compared with failures_ only on the server thread.
  std::atomic<unsigned> failed_{0};
  int fd_ = -1;
  // Set only when the mount succeeded; the destructor unmounts only then.
  bool mounted_ = false;
  std::thread server_;
};

}  // namespace quorrel::testing

#endif
