/*
 * Turns the outcome of a session or a refused connection into words and labels. A game's wait
 * status and what the session knows of it are first judged to be one ending; that ending, or a
 * refusal, then picks a row of fixed texts. The label is used as it stands, while the log and
 * player texts have their placeholders filled from the settings. A failed game's status can also
 * be spelled out as a signal or an exit code.
 */
#include "session/Ending.h"

#include <sys/wait.h>

#include <csignal>
#include <cstring>

#include "ops/Options.h"

namespace serve {
namespace {

// {idle}, {wall}, {cpu}, {max}, {per} stand for the settings' numbers.
struct Row {
    // These view string literals, so a label stays valid after its Row is gone.
    std::string_view label;
    std::string_view log;
    std::string_view player;
};

Row rowOf(Ending ending) {
    switch (ending) {
        case Ending::over:
            return {"over", "gave up or died", "the game is over; thank you for playing."};
        case Ending::badAnswer:
            return {"bad_answer", "bad answer",
                    "the game ended on an answer it cannot take: answers are whole numbers only, "
                    "one of those offered."};
        case Ending::inputClosed:
            return {"input_closed", "input closed",
                    "your side of the connection closed, so the game ended."};
        case Ending::idle:
            return {"idle", "idle for {idle} s", "nothing came from you for {idle} s; goodbye."};
        case Ending::wall:
            return {"wall", "wall of {wall} s",
                    "a game lasts at most {wall} s, and this one has; goodbye."};
        case Ending::cpu:
            return {"cpu", "CPU limit of {cpu} s",
                    "the game used all its {cpu} s of CPU time; goodbye."};
        case Ending::left:
            // An empty player text means that nothing is told, here because the player is gone or
            // no longer reads.
            return {"left", "player left", ""};
        case Ending::stalled:
            return {"stalled", "player stopped reading", ""};
        case Ending::stopping:
            return {"stopping", "server stopping", "the server is stopping; goodbye."};
        case Ending::jailFailed:
            return {"jail_failed", "jail failed", "the game could not be started; sorry."};
        case Ending::failed:
            return {"failed", "failed", "the game failed; sorry."};
    }
    // The switch has no default, so a compiler can warn of an ending without a row; only a value
    // outside the enum gets here.
    return {"failed", "failed", "the game failed; sorry."};
}

Row rowOf(Refusal refusal) {
    switch (refusal) {
        case Refusal::full:
            return {"full", "full",
                    "the server is full ({max} games at once); try again in a few minutes."};
        case Refusal::addressCap:
            return {"address_cap", "address cap",
                    "you already play {per} games at once from this address; finish one first."};
        case Refusal::busy:
            return {"busy", "too many connections at the door",
                    "too many connections from this address are at the door; finish one first."};
        case Refusal::doorFull:
            return {"door_full", "the door is full",
                    "the server has too many connections at its door just now; try again in a "
                    "minute."};
        case Refusal::stopping:
            // Shares the ending's row, so a stop reads the same and has the same label before a
            // game and during one.
            return rowOf(Ending::stopping);
        case Refusal::draining:
            return {"draining", "draining",
                    "the server is restarting and takes no new games; connect again in a "
                    "moment."};
        case Refusal::origin:
            return {"origin", "origin", ""};
        case Refusal::proofOfWork:
            return {"proof_of_work", "proof of work", ""};
        case Refusal::left:
            return {"left", "gone at the door", ""};
        case Refusal::badRequest:
            return {"bad_request", "bad request", ""};
        case Refusal::proxy:
            return {"proxy", "proxy header", ""};
        case Refusal::tls:
            return {"tls", "TLS handshake", ""};
        case Refusal::rate:
            return {"rate", "new games too fast",
                    "too many new games from this address just now; try again in a few seconds."};
    }
    return {"busy", "refused", ""};
}

std::string filled(std::string_view text, const Settings& settings) {
    std::string out;
    while (!text.empty()) {
        // Each pass copies the text up to a brace, then the number: with idle at 300, "idle for
        // {idle} s" becomes "idle for 300 s". Without a brace, open is npos and substr takes all
        // that is left.
        const std::size_t open = text.find('{');
        out += text.substr(0, open);
        if (open == std::string_view::npos) {
            break;
        }
        const std::size_t close = text.find('}', open);
        const std::string_view name = text.substr(open + 1, close - open - 1);
        // Any name not listed here gets perAddress, which is how {per} is served; a new
        // placeholder needs its own branch. Every brace opened in a row must also be closed, or
        // the text would never get shorter.
        const int value = name == "idle"   ? settings.idle
                          : name == "wall" ? settings.wall
                          : name == "cpu"  ? settings.cpu
                          : name == "max"  ? settings.maxSessions
                                           : settings.perAddress;
        out += std::to_string(value);
        text.remove_prefix(close + 1);
    }
    return out;
}

std::string told(std::string_view line, const Settings& settings) {
    // The prefix is left off an empty line, so that callers can still tell there is nothing to
    // say.
    return line.empty() ? std::string() : "hexbrawl-serve: " + filled(line, settings);
}

}  // namespace

std::string_view labelOf(Ending ending) { return rowOf(ending).label; }
std::string_view labelOf(Refusal refusal) { return rowOf(refusal).label; }

std::string logWords(Ending ending, const Settings& settings) {
    return filled(rowOf(ending).log, settings);
}
std::string playerLine(Ending ending, const Settings& settings) {
    return told(rowOf(ending).player, settings);
}
std::string logWords(Refusal refusal, const Settings& settings) {
    return filled(rowOf(refusal).log, settings);
}
std::string playerLine(Refusal refusal, const Settings& settings) {
    return told(rowOf(refusal).player, settings);
}

std::string endWords(Ending ending, const std::string& words, bool won) {
    if (!won) {
        return words;
    }
    // A win replaces the words only when the game ended by itself; a winner who then idles gets
    // "idle for 300 s, after a win".
    return ending == Ending::over ? "won" : words + ", after a win";
}

int shellStatus(int waitStatus) {
    // Exit code 3 stays 3, and death by signal 11 gives 139. The status must be that of a process
    // that has ended, not of one stopped.
    return WIFEXITED(waitStatus) ? WEXITSTATUS(waitStatus) : 128 + WTERMSIG(waitStatus);
}

std::string failureWords(int waitStatus, bool signalsByStatus) {
    int signal = WIFSIGNALED(waitStatus) ? WTERMSIG(waitStatus) : 0;
    // A game of its own may exit with any status, 137 and 255 too: only a
    // jail that reports its game's signal as a status makes one a signal.
    if (signal == 0 && signalsByStatus && WEXITSTATUS(waitStatus) > 128) {
        signal = WEXITSTATUS(waitStatus) - 128;
    }
    // Status 139 from such a jail gives signal 11 and "killed by SIGSEGV". Status 255 gives 127,
    // which has no name, so it is told below as "exited with 255".
    const char* name = signal > 0 ? sigabbrev_np(signal) : nullptr;
    if (name != nullptr) {
        return std::string("killed by SIG") + name;
    }
    // Reached by a real signal without an abbreviation, such as a real-time one, which is told by
    // its number.
    if (WIFSIGNALED(waitStatus)) {
        return "killed by signal " + std::to_string(signal);
    }
    return "exited with " + std::to_string(WEXITSTATUS(waitStatus));
}

Ending endingOf(bool decided, Ending decision, const GameExit& exit) {
    // The session's own decision comes first, for a game it ended may leave a status that looks
    // like a failure.
    if (decided) {
        return decision;
    }
    const int status = shellStatus(exit.status);
    // Where SIGXCPU is 24, status is 152 both for a death by that signal and for a plain exit with
    // 152. The second counts as the CPU limit only when the jail is known to report signals so;
    // otherwise it falls through to failed.
    if ((WIFSIGNALED(exit.status) && WTERMSIG(exit.status) == SIGXCPU) ||
        (exit.cpuByStatus && status == 128 + SIGXCPU)) {
        return Ending::cpu;
    }
    if (status == 0) {
        return Ending::over;
    }
    if (status == 1 && !exit.spoke) {
        // Every game greets its player first: a game that said nothing never
        // started, and the jail says why on standard error.
        return Ending::jailFailed;
    }
    if (status == 1) {
        // Status 1 alone does not tell a closed input from an answer refused, so the session's
        // note of the closed side decides.
        return exit.inputClosed ? Ending::inputClosed : Ending::badAnswer;
    }
    // 126 is the jail's word that it could not exec the game; a game that
    // has spoken was started, and ends so of its own accord.
    return status == 126 && !exit.spoke ? Ending::jailFailed : Ending::failed;
}

}  // namespace serve
