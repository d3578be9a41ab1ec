/*
 * File faults that do not depend on luck or on who runs the test (CI runs as root, whom a
 * read-only mode does not stop):
 *   - a full disk: a child process whose files may not grow past a limit (RLIMIT_FSIZE, with
 *     SIGXFSZ ignored, so that the write fails with EFBIG instead of killing the child);
 *   - a folder that takes no file: a path whose parent is a regular file (ENOTDIR).
 */
#ifndef TESTS_LOADER_FILEFAULTS_H
#define TESTS_LOADER_FILEFAULTS_H

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <functional>
#include <string>

/* What the body in the child returned: an exit code and a text. */
struct ChildOutcome {
    int code = -1;          /* -1 when the child did not exit normally */
    std::string text;
};

/* Runs body in a child process whose files cannot grow past limitBytes. */
inline ChildOutcome WithFileSizeLimit(rlim_t limitBytes, const std::function<int(std::string*)>& body)
{
    int pipeFds[2];
    if (pipe(pipeFds) != 0)
        return {};
    pid_t pid = fork();
    if (pid == 0) {
        close(pipeFds[0]);
        signal(SIGXFSZ, SIG_IGN);
        struct rlimit limit = { limitBytes, limitBytes };
        setrlimit(RLIMIT_FSIZE, &limit);
        std::string text;
        int code = body(&text);
        /* A pipe is not a file: the limit does not apply to it. */
        ssize_t written = write(pipeFds[1], text.data(), text.size());
        (void)written;
        _exit(code);
    }
    close(pipeFds[1]);
    ChildOutcome outcome;
    char buffer[4096];
    for (ssize_t got; (got = read(pipeFds[0], buffer, sizeof buffer)) > 0;)
        outcome.text.append(buffer, (size_t)got);
    close(pipeFds[0]);
    int status = 0;
    if (pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status))
        outcome.code = WEXITSTATUS(status);
    return outcome;
}

#endif
