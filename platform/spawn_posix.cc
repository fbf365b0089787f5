/*
 * Starts children through posix_spawnp, reaps them with waitpid and brings their output back
 * through pipes. run_captured makes two pipes, gives their write ends to spawn_program as the
 * child's output and error, closes its own copies, drains both read ends with poll and only then
 * waits. The redirections are file actions carried out in the child, so streams 0 to 2 of this
 * process stay as they are. The posix_spawn calls return an error number while the others set
 * errno, hence the two ways of making the error text.
 */
#include "platform/spawn.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "platform/os_error.h"

extern char** environ;

namespace vm {

namespace {

// Owns the spawn attribute objects for the length of one start.
struct SpawnActions {
  posix_spawn_file_actions_t actions;
  // False when init failed; `actions` then holds nothing that may be used or destroyed.
  bool ready = false;
  SpawnActions() { ready = posix_spawn_file_actions_init(&actions) == 0; }
  ~SpawnActions() {
    if (ready) posix_spawn_file_actions_destroy(&actions);
  }
};

// Answers 0 or an error number. `null_flags` matters only for the null device; a real descriptor
// keeps the access mode it was opened with.
int add_stream(posix_spawn_file_actions_t* actions, int fd, int target, int null_flags) {
  if (fd < 0) return posix_spawn_file_actions_addopen(actions, target, "/dev/null", null_flags, 0);
  return posix_spawn_file_actions_adddup2(actions, fd, target);
}

// A descriptor that sits on 0, 1 or 2 of our own process would be clobbered
// by the other redirections; give the child a copy above them instead.
int lift(int fd, std::vector<int>& owned) {
  // A negative value passes through, as it stands for the null device. Example of the clobbering:
  // with in = 5 and out = 0, the copy of 5 onto 0 comes first, so the later copy of 0 onto 1 would
  // pick up the wrong file.
  if (fd < 0 || fd > 2) return fd;
  int copy = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  if (copy >= 0) owned.push_back(copy);
  return copy;
}

}  // namespace

Child& Child::operator=(Child&& other) noexcept {
  if (this != &other) {
    // The child held so far is reaped before its pid is overwritten, since nothing else remembers
    // it. This can block until that child ends.
    if (pid_ > 0) (void)wait();
    pid_ = other.pid_;
    other.pid_ = -1;
  }
  return *this;
}

Child::~Child() {
  if (pid_ > 0) (void)wait();
}

Result<int> Child::wait() {
  // Also the answer to a second wait, and to a wait on a moved-from or default Child.
  if (pid_ <= 0) return fail(os_error_text(ECHILD));
  int status = 0;
  for (;;) {
    pid_t got = waitpid(pid_, &status, 0);
    if (got == pid_) break;
    // A signal handler interrupted the wait; the child is still to be reaped.
    if (got < 0 && errno == EINTR) continue;
    int code = errno;
    // Forgotten on failure too, so the destructor doesn't wait for the same pid again.
    pid_ = -1;
    return fail(os_error_text(code));
  }
  pid_ = -1;
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // A child killed by SIGKILL (9) answers 137.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 255;
}

Result<Child> spawn_program(const ProgramCall& call, ChildStreams streams) {
  std::vector<int> owned;
  // Closes the lifted copies at every return below. It refers to `owned`, so it must be declared
  // after it and thus be destroyed first.
  struct Closer {
    std::vector<int>& fds;
    ~Closer() {
      for (int fd : fds) close(fd);
    }
  } closer{owned};
  int in = lift(streams.in, owned), out = lift(streams.out, owned), err = lift(streams.err, owned);
  // Each result is compared with what was asked for: -1 in and -1 out is the null device, while 0
  // to 2 in and -1 out is a failed copy.
  if ((streams.in >= 0 && in < 0) || (streams.out >= 0 && out < 0) || (streams.err >= 0 && err < 0))
    return fail(last_os_error_text());

  SpawnActions fa;
  if (!fa.ready) return fail(os_error_text(ENOMEM));
  int rc = add_stream(&fa.actions, in, 0, O_RDONLY);
  if (rc == 0) rc = add_stream(&fa.actions, out, 1, O_WRONLY);
  if (rc == 0) rc = add_stream(&fa.actions, err, 2, O_WRONLY);
  if (rc != 0) return fail(os_error_text(rc));

  std::vector<char*> argv;
  // By convention argv[0] is the program's own name. The pointers borrow from `call`, which
  // outlives the spawn.
  argv.push_back(const_cast<char*>(call.program.c_str()));
  for (const std::string& a : call.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  pid_t pid = -1;
  rc = posix_spawnp(&pid, call.program.c_str(), &fa.actions, nullptr, argv.data(), environ);
  if (rc != 0) return fail(os_error_text(rc));
  return Child(pid);
}

Pipe::Pipe(Pipe&& other) noexcept : read_end(other.read_end), write_end(other.write_end) {
  other.read_end = other.write_end = -1;
}

Pipe::~Pipe() {
  close_read();
  close_write();
}

void Pipe::close_read() {
  if (read_end >= 0) close(read_end);
  read_end = -1;
}

void Pipe::close_write() {
  if (write_end >= 0) close(write_end);
  write_end = -1;
}

Result<Pipe> make_pipe() {
  int fds[2];
  // pipe2 sets close-on-exec in the same step, so a child started by another thread in between
  // can't inherit the ends.
  if (pipe2(fds, O_CLOEXEC) != 0) return fail(last_os_error_text());
  Pipe p;
  p.read_end = fds[0];
  p.write_end = fds[1];
  return p;
}

Result<CapturedRun> run_captured(const ProgramCall& call) {
  Result<Pipe> out = make_pipe();
  if (!out) return std::move(out).take_error();
  Result<Pipe> err = make_pipe();
  if (!err) return std::move(err).take_error();
  Result<Child> child = spawn_program(call, {.in = -1, .out = out->write_end, .err = err->write_end});
  // These must go before the reading starts: while this process holds a write end, the read end
  // never reports end of file and the loop below would not finish.
  out->close_write();
  err->close_write();
  if (!child) return std::move(child).take_error();

  CapturedRun run;
  pollfd fds[2] = {{out->read_end, POLLIN, 0}, {err->read_end, POLLIN, 0}};
  std::string* sinks[2] = {&run.out, &run.err};
  int open_count = 2;
  char buf[16384];
  while (open_count > 0) {
    int n = poll(fds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      // poll skips negative descriptors and leaves their revents at 0. Any other event, a hang-up
      // included, leads to a read, which then tells data from end of file.
      if (fds[i].fd < 0 || fds[i].revents == 0) continue;
      ssize_t got = read(fds[i].fd, buf, sizeof buf);
      if (got > 0) {
        sinks[i]->append(buf, static_cast<size_t>(got));
      } else if (got == 0 || errno != EINTR) {
        // Takes the stream out of the poll set only; the Pipe still owns the descriptor and closes
        // it.
        fds[i].fd = -1;
        --open_count;
      }
    }
  }
  Result<int> code = child->wait();
  if (!code) return std::move(code).take_error();
  run.exit_code = *code;
  return run;
}

std::string utf8_lossy(const std::string& bytes) {
  static const char kReplacement[] = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(bytes.size());
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  size_t n = bytes.size(), i = 0;
  while (i < n) {
    unsigned char c = s[i];
    size_t len = 0;
    unsigned min = 0;
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      // `min` is the smallest code point that needs this length; a lower result is an overlong
      // form.
      len = 2, min = 0x80;
    } else if ((c & 0xF0) == 0xE0) {
      len = 3, min = 0x800;
    } else if ((c & 0xF8) == 0xF0) {
      len = 4, min = 0x10000;
    } else {
      out += kReplacement;
      ++i;
      continue;
    }
    // Keeps the payload bits of the lead byte: mask 0x1F for two bytes, 0x0F for three, 0x07 for
    // four.
    unsigned cp = c & (0xFF >> (len + 1));
    size_t j = 1;
    // Stops at the end of the input or at the first byte that doesn't continue the sequence. For
    // E2 82 41, j ends at 2, one U+FFFD is written and the scan resumes at 41, so the letter A
    // survives.
    for (; j < len && i + j < n && (s[i + j] & 0xC0) == 0x80; ++j) cp = (cp << 6) | (s[i + j] & 0x3F);
    if (j < len) {
      // A truncated sequence: one replacement for the bytes seen so far.
      out += kReplacement;
      i += j;
      continue;
    }
    // Complete but not allowed, such as C0 80, which decodes to 0, below 0x80: one U+FFFD stands
    // for the whole sequence.
    if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      out += kReplacement;
    } else {
      out.append(reinterpret_cast<const char*>(s + i), len);
    }
    i += len;
  }
  return out;
}

}  // namespace vm
