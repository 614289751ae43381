#pragma once

#include <QCoroTask>

#include <variant>

// Runs a task to its end in a nested event loop (tests only) and hands back its value or the
// error of type E it threw. QCoro::waitFor alone would never return from a task that throws.
template<typename E, typename T>
std::variant<T, E> waitForOutcome(QCoro::Task<T> task)
{
    auto capture = [](QCoro::Task<T> inner) -> QCoro::Task<std::variant<T, E>> {
        try {
            co_return std::variant<T, E>(std::in_place_index<0>, co_await std::move(inner));
        } catch (const E &error) {
            co_return std::variant<T, E>(std::in_place_index<1>, error);
        }
    };
    return QCoro::waitFor(capture(std::move(task)));
}
