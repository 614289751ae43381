#pragma once

#include <optional>

class QNetworkReply;

// How a finished reply ended, judged the same way for every client of the network: whether the
// exchange itself failed, else which status the server answered (and the body is then the
// caller's to read). What a user is told stays with each caller.
struct ReplyOutcome {
    // Null when the reply never became an HTTP response (no connection, time-out, TLS failure).
    std::optional<int> status;
    // The exchange failed: no response at all, or one that broke off after its status line (a cut
    // body, a time-out). A status that Qt merely files as an error is not a transport failure.
    bool transportFailed = false;
    // Ended by the request's transfer time-out: the only abort that no caller makes itself.
    bool timedOut = false;

    [[nodiscard]] bool isSuccess() const
    {
        return status && *status >= 200 && *status <= 299;
    }

    [[nodiscard]] static ReplyOutcome of(const QNetworkReply &reply);
};
