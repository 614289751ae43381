#pragma once

#include <QString>

// The name people know this computer by: the pretty host name from systemd-hostnamed, else the
// network host name. Sent with the pairing request and shown on the waiting screen.
[[nodiscard]] QString computerDisplayName();
