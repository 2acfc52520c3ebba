/* A plain relay over the hops a velk session takes, for bench/throughput.py:
 * no encryption, no framing, the same descriptors.
 *
 *   relay serve BUF PIPESZ COMMAND  listens on 127.0.0.1 (a free port, printed
 *                                   on standard output), and for each
 *                                   connection runs "sh -c COMMAND" with pipes
 *                                   to and from it (F_SETPIPE_SZ PIPESZ when
 *                                   not 0) and relays between them and the
 *                                   connection
 *   relay connect PORT BUF          relays standard input to 127.0.0.1:PORT
 *                                   and what comes back to standard output
 *   relay tcp BYTES BUF             sends BYTES from memory to memory over
 *                                   loopback TCP; prints the seconds taken
 *
 * BUF is the size of each read and write.
 */
#define _GNU_SOURCE
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static void die(const char* what) {
    perror(what);
    exit(1);
}

/* One direction: in -> buf -> out. out_is_socket: shut down, not closed, at the end. */
struct half {
    int in, out, out_is_socket;
    char* buf;
    size_t len, off;
    int eof, done;
};

static void half_init(struct half* h, int in, int out, int out_is_socket, size_t size) {
    h->in = in;
    h->out = out;
    h->out_is_socket = out_is_socket;
    h->buf = malloc(size);
    if (h->buf == NULL) die("malloc");
    h->len = h->off = 0;
    h->eof = h->done = 0;
    /* Both ends must not block, because one thread serves two directions and a stalled write in
       one would stop the other. */
    fcntl(in, F_SETFL, fcntl(in, F_GETFL) | O_NONBLOCK);
    fcntl(out, F_SETFL, fcntl(out, F_GETFL) | O_NONBLOCK);
}

static void half_finish(struct half* h) {
    /* The socket is also the other direction's input, so only its sending side is ended; a pipe
       has no such second use and is closed, which gives its reader end of file. */
    if (h->out_is_socket)
        shutdown(h->out, SHUT_WR);
    else
        close(h->out);
    h->done = 1;
}

static void half_step(struct half* h, size_t size, short in_ev, short out_ev) {
    if (h->done) return;
    int fresh = 0;
    /* POLLHUP and POLLERR count as readable because a pipe whose writer has gone may report only
       those, and the read that returns 0 is what sets eof. */
    if (h->len == 0 && !h->eof && (in_ev & (POLLIN | POLLHUP | POLLERR))) {
        ssize_t n = read(h->in, h->buf, size);
        if (n > 0) {
            h->len = (size_t)n;
            h->off = 0;
            fresh = 1;
        } else if (n == 0 || (errno != EAGAIN && errno != EINTR)) {
            h->eof = 1;
        }
    }
    /* What was just read is written at once: the way out is usually ready. */
    if (h->len > 0 && (fresh || (out_ev & (POLLOUT | POLLERR | POLLHUP)))) {
        ssize_t n = write(h->out, h->buf + h->off, h->len);
        if (n > 0) {
            /* A short write keeps the rest for later: with 4096 bytes held and 1000 taken, off
               becomes 1000 and len 3096. */
            h->off += (size_t)n;
            h->len -= (size_t)n;
        } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
            /* The way out is broken, so the held bytes are dropped and eof is set, which lets the
               test below finish this direction. */
            h->len = 0;
            h->eof = 1;
        }
    }
    /* End of input is passed on after the held bytes are out, otherwise the tail of the stream
       would be cut off. */
    if (h->eof && h->len == 0) half_finish(h);
}

static void relay(struct half* a, struct half* b, size_t size) {
    while (!a->done || !b->done) {
        struct pollfd p[4];
        struct half* hs[2] = {a, b};
        for (int i = 0; i < 2; i++) {
            struct half* h = hs[i];
            p[2 * i] = (struct pollfd){h->in, (short)(!h->done && h->len == 0 && !h->eof ? POLLIN : 0), 0};
            p[2 * i + 1] = (struct pollfd){h->out, (short)(!h->done && h->len > 0 ? POLLOUT : 0), 0};
            /* poll skips negative descriptors. A finished half may have closed its output, and
               that number must not be polled again. */
            if (h->done) p[2 * i].fd = p[2 * i + 1].fd = -1;
        }
        /* After EINTR the revents fields are still the zeros set above, so the steps below do
           nothing and the loop polls again. */
        if (poll(p, 4, -1) < 0 && errno != EINTR) die("poll");
        for (int i = 0; i < 2; i++) half_step(hs[i], size, p[2 * i].revents, p[2 * i + 1].revents);
    }
}

static int listen_any(int* port) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    if (s < 0) die("socket");
    /* The port is left at 0, which makes the kernel choose a free one; getsockname below finds out
       which. */
    struct sockaddr_in sa = {.sin_family = AF_INET, .sin_addr.s_addr = htonl(INADDR_LOOPBACK)};
    if (bind(s, (struct sockaddr*)&sa, sizeof(sa)) < 0 || listen(s, 16) < 0) die("bind");
    socklen_t len = sizeof(sa);
    getsockname(s, (struct sockaddr*)&sa, &len);
    *port = ntohs(sa.sin_port);
    return s;
}

static int connect_to(int port) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    if (s < 0) die("socket");
    struct sockaddr_in sa = {.sin_family = AF_INET, .sin_port = htons((unsigned short)port),
                             .sin_addr.s_addr = htonl(INADDR_LOOPBACK)};
    if (connect(s, (struct sockaddr*)&sa, sizeof(sa)) < 0) die("connect");
    return s;
}

static void serve_one(int sock, size_t size, int pipesz, const char* command) {
    int to[2], from[2];
    if (pipe(to) < 0 || pipe(from) < 0) die("pipe");
    if (pipesz > 0) {
        fcntl(to[1], F_SETPIPE_SZ, pipesz);
        fcntl(from[0], F_SETPIPE_SZ, pipesz);
    }
    pid_t pid = fork();
    if (pid < 0) die("fork");
    if (pid == 0) {
        dup2(to[0], 0);
        dup2(from[1], 1);
        /* The command must not keep to[1], or it would hold its own standard input open and never
           see end of file there. */
        close(to[0]), close(to[1]), close(from[0]), close(from[1]), close(sock);
        execl("/bin/sh", "sh", "-c", command, (char*)NULL);
        _exit(127);
    }
    close(to[0]);
    /* With this copy gone, reading from[0] reports end of file once the command's side has closed
       its output. */
    close(from[1]);
    struct half up, down;
    half_init(&up, sock, to[1], 0, size);
    half_init(&down, from[0], sock, 1, size);
    relay(&up, &down, size);
    /* relay returns when both directions are done, so waiting here holds up no data; it collects
       the shell. */
    waitpid(pid, NULL, 0);
    close(sock);
}

static double now(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec + (double)ts.tv_nsec / 1e9;
}

int main(int argc, char** argv) {
    /* A write to a closed pipe or socket then fails with EPIPE, which half_step handles as the end
       of that direction, instead of killing the process. */
    signal(SIGPIPE, SIG_IGN);
    if (argc == 5 && strcmp(argv[1], "serve") == 0) {
        size_t size = strtoul(argv[2], NULL, 10);
        int port, pipesz = atoi(argv[3]);
        int ls = listen_any(&port);
        printf("%d\n", port);
        /* Standard output may be a pipe and the loop below does not end, so the port would
           otherwise stay in the stdio buffer. */
        fflush(stdout);
        /* If SIGCHLD were inherited as ignored, the kernel would discard finished children itself
           and waitpid would have no status to collect. */
        signal(SIGCHLD, SIG_DFL);
        for (;;) {
            int s = accept(ls, NULL, NULL);
            if (s < 0) continue;
            /* Collects connection processes that have ended, without waiting for those still
               running. */
            while (waitpid(-1, NULL, WNOHANG) > 0) {
            }
            if (fork() == 0) {
                close(ls);
                serve_one(s, size, pipesz, argv[4]);
                _exit(0);
            }
            /* The child has its own copy; keeping this one would use up a descriptor per
               connection. */
            close(s);
        }
    }
    if (argc == 4 && strcmp(argv[1], "connect") == 0) {
        size_t size = strtoul(argv[3], NULL, 10);
        int s = connect_to(atoi(argv[2]));
        struct half out, in;
        /* Standard input ending shuts down just the sending side of the socket, so what the server
           still sends goes on reaching standard output. */
        half_init(&out, 0, s, 1, size);
        half_init(&in, s, 1, 0, size);
        relay(&out, &in, size);
        return 0;
    }
    if (argc == 4 && strcmp(argv[1], "tcp") == 0) {
        unsigned long long total = strtoull(argv[2], NULL, 10);
        size_t size = strtoul(argv[3], NULL, 10);
        int port;
        int ls = listen_any(&port);
        char* buf = calloc(1, size);
        if (buf == NULL) die("calloc");
        /* The clock starts before the fork, so the time covers starting the child and connecting
           as well as the transfer. */
        double start = now();
        pid_t pid = fork();
        if (pid == 0) {
            /* The socket already listens, so this connect can complete before the parent reaches
               accept. */
            int s = connect_to(port);
            for (unsigned long long left = total; left > 0;) {
                /* The last write is cut to what is left: 10000 bytes with a size of 4096 go as
                   4096, 4096 and 1808 when no write is short. */
                ssize_t n = write(s, buf, left < size ? (size_t)left : size);
                if (n <= 0) die("write");
                left -= (unsigned long long)n;
            }
            _exit(0);
        }
        int s = accept(ls, NULL, NULL);
        if (s < 0) die("accept");
        unsigned long long got = 0;
        for (;;) {
            ssize_t n = read(s, buf, size);
            if (n < 0 && errno == EINTR) continue;
            /* The child's exit closes its socket, which arrives here as 0; a sender that failed
               early shows up as got differing from total. */
            if (n <= 0) break;
            got += (unsigned long long)n;
        }
        double took = now() - start;
        waitpid(pid, NULL, 0);
        if (got != total) {
            fprintf(stderr, "relay tcp: %llu of %llu bytes\n", got, total);
            return 1;
        }
        printf("%.6f\n", took);
        return 0;
    }
    fprintf(stderr, "usage: relay serve BUF PIPESZ COMMAND | relay connect PORT BUF | relay tcp BYTES BUF\n");
    return 2;
}
