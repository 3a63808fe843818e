/*
 * Forks a child that builds, configures and starts the HTTPS server, sends its base URL back over
 * a pipe, then sleeps until it is killed. The parent keeps only that URL and the child's pid, and
 * the destructor ends the child and reaps it.
 */
#include "bench/support/server_process.hpp"

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>

namespace tarnwick::bench {

ServerProcess::ServerProcess(const std::function<void(test::HttpsServer&)>& configure) {
    (void)test::testCertificates();  // made before the fork, so both sides share the CA
    int pipeEnds[2];
    if (::pipe(pipeEnds) != 0) throw std::runtime_error("pipe failed");
    child_ = ::fork();
    // PR_SET_PDEATHSIG has the kernel kill the child if the benchmark process dies first.
    if (child_ == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        ::close(pipeEnds[0]);
        test::HttpsServer server;
        configure(server);
        server.start();
        const std::string base = server.url("");
        (void)::write(pipeEnds[1], base.data(), base.size());
        ::close(pipeEnds[1]);
        while (true) ::pause();
    }
    ::close(pipeEnds[1]);
    // The parent closed its write end above, so a child that dies before writing makes this read
    // return 0 instead of blocking.
    char base[256] = {};
    const ssize_t got = ::read(pipeEnds[0], base, sizeof base - 1);
    ::close(pipeEnds[0]);
    if (got <= 0) throw std::runtime_error("the benchmark server did not start");
    base_.assign(base, static_cast<std::size_t>(got));
}

// SIGTERM then waitpid, so the child is reaped before the object is gone.
ServerProcess::~ServerProcess() {
    ::kill(child_, SIGTERM);
    ::waitpid(child_, nullptr, 0);
}

}  // namespace tarnwick::bench
