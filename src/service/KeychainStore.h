#pragma once

#include <QString>

#include <optional>

// Text items in the user's secret service (GNOME Keyring, KWallet), found by the service name and
// an account. Synchronous; every failure reads as no value, and is logged (without the value).
namespace KeychainStore
{

inline constexpr auto keychainService = "com.quorvinex.desktop.auth";

namespace Account
{
inline constexpr QLatin1StringView access{"access"};
inline constexpr QLatin1StringView refresh{"refresh"};
inline constexpr QLatin1StringView displayName{"display_name"};
} // namespace Account

[[nodiscard]] std::optional<QString> readString(const QString &account);
// Replaces the item (delete, then add); no value deletes it.
void writeString(const QString &account, const std::optional<QString> &value);

} // namespace KeychainStore
