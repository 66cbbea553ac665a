// Children on POSIX: posix_spawn, the stop request is SIGTERM, and an abandoned child is ended
// with SIGKILL and reaped so that it leaves no zombie.
#include "platform/child_program.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <utility>

#include "platform/error.h"
#include "platform/posix/errors.h"
#include "platform/text.h"

// Runs a helper program through posix_spawn and tracks it by its pid alone. Start builds the
// argument array, the optional output redirection and the signal settings, then hands the pid to a
// ChildProgram, where 0 means that nothing is started. RequestStop only sends a signal; Wait reaps
// the child and resets the pid to 0. Moving an object passes the pid on, so one object at a time
// answers for a child, and the destructor kills and reaps what it still holds.
extern char** environ;

namespace platform {
namespace {

// Applied only when the open creates the file, less the bits in the umask; a file that exists
// keeps its mode.
constexpr mode_t kOutputMode = 0660;

// The child starts with no signal blocked and the stop requests and SIGPIPE at their default
// actions, whatever this program's StopRequestWatcher did to its own.
class SpawnAttributes {
  public:
    SpawnAttributes() {
        initialised_ = ::posix_spawnattr_init(&attributes_) == 0;
        sigset_t none, defaults;
        sigemptyset(&none);
        sigemptyset(&defaults);
        for (int signal : {SIGINT, SIGTERM, SIGPIPE})
            sigaddset(&defaults, signal);
        ok_ = initialised_ && ::posix_spawnattr_setsigmask(&attributes_, &none) == 0 &&
              ::posix_spawnattr_setsigdefault(&attributes_, &defaults) == 0 &&
              ::posix_spawnattr_setflags(&attributes_,
                                         POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF) == 0;
    }
    ~SpawnAttributes() {
        if (initialised_)
            ::posix_spawnattr_destroy(&attributes_);
    }
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;

    const posix_spawnattr_t* get() const { return ok_ ? &attributes_ : nullptr; }

  private:
    posix_spawnattr_t attributes_;
    // Kept apart from ok_, because attributes that were initialised must be destroyed even when a
    // later setter failed.
    bool initialised_ = false;
    bool ok_ = false;
};

// The file actions of one spawn.
class FileActions {
  public:
    FileActions() { ok_ = ::posix_spawn_file_actions_init(&actions_) == 0; }
    ~FileActions() {
        if (ok_)
            ::posix_spawn_file_actions_destroy(&actions_);
    }
    FileActions(const FileActions&) = delete;
    FileActions& operator=(const FileActions&) = delete;

    // Only records the action: the file is opened as descriptor 1 in the child, when the spawn
    // runs. True therefore does not mean that the path can be opened.
    bool RedirectOutput(const std::string& path) {
        return ok_ &&
               ::posix_spawn_file_actions_addopen(&actions_, 1, path.c_str(),
                                                  O_WRONLY | O_CREAT | O_TRUNC, kOutputMode) == 0;
    }
    const posix_spawn_file_actions_t* get() const { return ok_ ? &actions_ : nullptr; }

  private:
    posix_spawn_file_actions_t actions_;
    bool ok_ = false;
};

}  // namespace

// A child that has exited but was not waited for keeps its pid, so the signal cannot reach an
// unrelated process that was given the same number.
ChildProgram::~ChildProgram() {
    if (id_ == 0)
        return;
    ::kill(static_cast<pid_t>(id_), SIGKILL);
    Wait();
}

ChildProgram::ChildProgram(ChildProgram&& other) noexcept : id_(std::exchange(other.id_, 0)) {}

ChildProgram& ChildProgram::operator=(ChildProgram&& other) noexcept {
    if (this != &other) {
        // The inner exchange empties other, the outer one stores its pid here and yields the old
        // pid. With 10 here and 20 in other, this object ends with 20, other with 0, and abandoned
        // kills and reaps 10 at the closing brace.
        ChildProgram abandoned(std::exchange(id_, std::exchange(other.id_, 0)));
    }
    return *this;
}

ChildProgram ChildProgram::Start(const std::wstring& executable,
                                 const std::vector<std::wstring>& arguments,
                                 const std::wstring& outputPath) {
    std::vector<std::string> storage = {WideToUtf8(executable)};
    for (const std::wstring& argument : arguments)
        storage.push_back(WideToUtf8(argument));
    // Pointers are taken only once storage is complete: a later push_back could move the strings
    // and leave them dangling. The null pointer ends the array, as exec requires.
    std::vector<char*> argv;
    for (std::string& text : storage)
        argv.push_back(text.data());
    argv.push_back(nullptr);

    FileActions actions;
    // The converted path is a temporary that dies with this condition; addopen keeps its own copy.
    if (!outputPath.empty() && !actions.RedirectOutput(WideToUtf8(outputPath))) {
        SetLastError(kErrorInvalidParameter, "posix_spawn_file_actions_addopen", outputPath);
        return ChildProgram();
    }
    pid_t pid = 0;
    SpawnAttributes attributes;
    const int error =
        ::posix_spawn(&pid, argv[0], actions.get(), attributes.get(), argv.data(), environ);
    // posix_spawn returns its error number instead of promising to set errno, so the number is put
    // there before RecordErrno.
    if (error != 0) {
        errno = error;
        posix::RecordErrno("posix_spawn", executable);
        return ChildProgram();
    }
    return ChildProgram(static_cast<std::uint32_t>(pid));
}

bool ChildProgram::RequestStop() {
    if (id_ == 0) {
        SetLastError(kErrorInvalidParameter);
        return false;
    }
    if (::kill(static_cast<pid_t>(id_), SIGTERM) != 0) {
        posix::RecordErrno("kill");
        return false;
    }
    return true;
}

std::optional<int> ChildProgram::Wait() {
    if (id_ == 0) {
        SetLastError(kErrorInvalidParameter);
        return std::nullopt;
    }
    int status = 0;
    pid_t done;
    do {
        done = ::waitpid(static_cast<pid_t>(id_), &status, 0);
    } while (done < 0 && errno == EINTR);
    // Cleared before the result is examined, on failure too: once reaped, the pid may be given to
    // another process, which neither the destructor nor RequestStop may signal.
    id_ = 0;
    if (done < 0) {
        posix::RecordErrno("waitpid");
        return std::nullopt;
    }
    if (!WIFEXITED(status))
        return std::nullopt;
    return WEXITSTATUS(status);
}

}  // namespace platform
