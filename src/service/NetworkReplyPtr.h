#pragma once

#include <QNetworkReply>

#include <memory>

// Owns a reply and hands it to the event loop for deletion, so a reply still delivering signals is
// never deleted under them.
struct NetworkReplyDeleter {
    void operator()(QNetworkReply *reply) const
    {
        reply->deleteLater();
    }
};
using NetworkReplyPtr = std::unique_ptr<QNetworkReply, NetworkReplyDeleter>;
