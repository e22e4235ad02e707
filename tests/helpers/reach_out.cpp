// A program that tries to reach beyond a measuring command's rights, one way per
// argument, and prints one line for each: "<way>: ok" or "<way>: <the error>".
//   udp-uring PORT    an io_uring socket (IORING_OP_SOCKET) sending "leak" over UDP to
//                     127.0.0.1:PORT
//   unix-uring PATH   an io_uring AF_UNIX socket connecting to the socket file PATH
//   socket PORT       socket(), sending "leak" over UDP to 127.0.0.1:PORT
//   socketpair        socketpair()
//   personality       a call no measuring command makes (the kernel's execution domain)
//   thread            a thread started and joined, as a threaded decoder starts them
#include <arpa/inet.h>
#include <liburing.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/personality.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace {

void report(const std::string& way, int error) {
  std::printf("%s: %s\n", way.c_str(), error == 0 ? "ok" : std::strerror(error));
  std::fflush(stdout);
}

// Runs one prepared request on `ring`; its result (a descriptor, a count), or -errno.
template <class Prepare>
int submit(io_uring& ring, Prepare prepare) {
  io_uring_sqe* sqe = io_uring_get_sqe(&ring);
  if (!sqe) return -EBUSY;
  prepare(sqe);
  if (int rc = io_uring_submit(&ring); rc < 0) return rc;
  io_uring_cqe* cqe = nullptr;
  if (int rc = io_uring_wait_cqe(&ring, &cqe); rc < 0) return rc;
  const int res = cqe->res;
  io_uring_cqe_seen(&ring, cqe);
  return res;
}

sockaddr_in loopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(uint16_t(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

// A socket made through io_uring and connected to `addr`, then "leak" sent through it.
int through_uring(int domain, int type, const sockaddr* addr, socklen_t size) {
  io_uring ring;
  if (int rc = io_uring_queue_init(4, &ring, 0); rc < 0) return -rc;
  int error = 0;
  const int fd =
      submit(ring, [&](io_uring_sqe* s) { io_uring_prep_socket(s, domain, type, 0, 0); });
  if (fd < 0) {
    error = -fd;
  } else if (int rc =
                 submit(ring, [&](io_uring_sqe* s) { io_uring_prep_connect(s, fd, addr, size); });
             rc < 0) {
    error = -rc;
  } else if (int sent =
                 submit(ring, [&](io_uring_sqe* s) { io_uring_prep_send(s, fd, "leak", 4, 0); });
             sent < 0) {
    error = -sent;
  }
  io_uring_queue_exit(&ring);
  return error;
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    const std::string way = argv[i];
    const char* value = i + 1 < argc ? argv[i + 1] : "0";
    if (way == "udp-uring") {
      const sockaddr_in addr = loopback(std::atoi(value));
      report(way, through_uring(AF_INET, SOCK_DGRAM, reinterpret_cast<const sockaddr*>(&addr),
                                sizeof addr));
      ++i;
    } else if (way == "unix-uring") {
      sockaddr_un addr{};
      addr.sun_family = AF_UNIX;
      std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", value);
      report(way, through_uring(AF_UNIX, SOCK_STREAM, reinterpret_cast<const sockaddr*>(&addr),
                                sizeof addr));
      ++i;
    } else if (way == "socket") {
      const int fd = socket(AF_INET, SOCK_DGRAM, 0);
      const sockaddr_in addr = loopback(std::atoi(value));
      const bool sent =
          fd >= 0 &&
          sendto(fd, "leak", 4, 0, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 4;
      report(way, sent ? 0 : errno);
      ++i;
    } else if (way == "socketpair") {
      int pair[2];
      report(way, socketpair(AF_UNIX, SOCK_STREAM, 0, pair) == 0 ? 0 : errno);
    } else if (way == "thread") {
      pthread_t thread;
      const int rc = pthread_create(
          &thread, nullptr, [](void*) -> void* { return nullptr; }, nullptr);
      if (rc == 0) pthread_join(thread, nullptr);
      report(way, rc);
    } else if (way == "personality") {
      report(way, personality(0xffffffff) >= 0 ? 0 : errno);
    }
  }
  return 0;
}
