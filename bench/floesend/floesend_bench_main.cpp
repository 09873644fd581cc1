// Two helpers for bench/30-floesend.sh:
//   floe_bench_floesend compress [lz4|zstd [THREADS [LEVEL]]]
//                                       standard input through floesend's body
//                                       pipeline to standard output (default:
//                                       LZ4 with one worker)
//   floe_bench_floesend count           counts standard input's bytes (the
//                                       common sink of every compressor)
//   floe_bench_floesend run CMD ARGS... runs CMD and reports its wall time and
//                                       peak resident memory
//   floe_bench_floesend pipe CMD ARGS...
//                                       runs CMD with its standard input and
//                                       output pipes at 1 MiB, as floesend and
//                                       floekeep size the pipes of their zfs
//                                       children, so that a pipeline of tools
//                                       is compared on the same pipes
// Figures go to standard error as "seconds=S bytes_in=N bytes_out=M maxrss_kib=K".
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "client/body_pipeline.h"

namespace {

class StdinReader : public floe::Reader {
 public:
  floe::Result<size_t> read(char* buf, size_t n) override {
    for (;;) {
      ssize_t r = ::read(0, buf, n);
      if (r >= 0) return static_cast<size_t>(r);
      if (errno != EINTR) return floe::Error(std::string("read stdin: ") + std::strerror(errno));
    }
  }
};

double since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

int compress(int argc, char** argv) {
  auto t0 = std::chrono::steady_clock::now();
  // As floesend does with the send pipe: large pipe writes and reads.
  (void)fcntl(0, F_SETPIPE_SZ, 1 << 20);
  StdinReader in;
  floe::client::BodyOptions options;
  if (argc >= 3 && std::strcmp(argv[2], "zstd") == 0) options.codec = floe::StreamCodec::kZstd;
  if (argc >= 4) options.threads = static_cast<unsigned>(std::atoi(argv[3]));
  if (argc >= 5) options.zstdLevel = std::atoi(argv[4]);
  floe::client::BodyPipeline pipeline(in, options, [] { return floe::okStatus(); });
  pipeline.start();
  // What curl would ask for per read callback with floesend's upload buffer.
  std::string buf(2 << 20, '\0');
  uint64_t out = 0;
  for (;;) {
    size_t got = 0;
    auto st = pipeline.read(buf.data(), buf.size(), got);
    if (st == floe::client::BodyPipeline::ReadState::kEnd) break;
    if (st == floe::client::BodyPipeline::ReadState::kAbort) {
      std::fprintf(stderr, "compress: aborted\n");
      return 1;
    }
    for (size_t off = 0; off < got;) {
      ssize_t w = ::write(1, buf.data() + off, got - off);
      if (w <= 0) return 1;
      off += static_cast<size_t>(w);
    }
    out += got;
  }
  pipeline.join();
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  std::fprintf(stderr, "seconds=%.3f bytes_in=%llu bytes_out=%llu maxrss_kib=%ld\n", since(t0),
               static_cast<unsigned long long>(pipeline.bytesIn()), static_cast<unsigned long long>(out),
               ru.ru_maxrss);
  return 0;
}

int count() {
  (void)fcntl(0, F_SETPIPE_SZ, 1 << 20);
  std::string buf(1 << 20, '\0');
  unsigned long long n = 0;
  for (;;) {
    ssize_t r = ::read(0, buf.data(), buf.size());
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return 1;
    if (r == 0) break;
    n += static_cast<unsigned long long>(r);
  }
  std::printf("%llu\n", n);
  return 0;
}

int run(char** argv) {
  auto t0 = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid < 0) return 1;
  if (pid == 0) {
    execvp(argv[0], argv);
    _exit(127);
  }
  int status = 0;
  rusage ru{};
  while (wait4(pid, &status, 0, &ru) < 0 && errno == EINTR) {
  }
  std::fprintf(stderr, "seconds=%.3f maxrss_kib=%ld\n", since(t0), ru.ru_maxrss);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

int withPipes(char** argv) {
  for (int fd : {0, 1}) {
    struct stat st {};
    if (fstat(fd, &st) == 0 && S_ISFIFO(st.st_mode)) (void)fcntl(fd, F_SETPIPE_SZ, 1 << 20);
  }
  execvp(argv[0], argv);
  std::fprintf(stderr, "pipe: cannot run %s: %s\n", argv[0], std::strerror(errno));
  return 127;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 2 && std::strcmp(argv[1], "compress") == 0) return compress(argc, argv);
  if (argc >= 2 && std::strcmp(argv[1], "count") == 0) return count();
  if (argc >= 3 && std::strcmp(argv[1], "run") == 0) return run(argv + 2);
  if (argc >= 3 && std::strcmp(argv[1], "pipe") == 0) return withPipes(argv + 2);
  std::fprintf(stderr,
               "usage: floe_bench_floesend compress [lz4|zstd [THREADS [LEVEL]]] | count | run CMD [ARGS...] | "
               "pipe CMD [ARGS...]\n");
  return 2;
}
