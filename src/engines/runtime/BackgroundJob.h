#pragma once

#include <QFuture>
#include <QPromise>
#include <QThreadPool>

#include <exception>
#include <memory>
#include <type_traits>

// Runs `job` and settles `promise` with what it returns, or with whatever it throws as itself (not
// wrapped in QUnhandledException), then finishes the promise.
template<typename Result, typename Job>
void fulfil(QPromise<Result> &promise, Job &&job)
{
    try {
        if constexpr (std::is_void_v<Result>) {
            job();
        } else {
            promise.addResult(job());
        }
    } catch (...) {
        promise.setException(std::current_exception());
    }
    promise.finish();
}

// Runs `job` on Qt's global thread pool. Unlike QtConcurrent::run, whatever the job throws reaches
// the awaiting caller as itself, not wrapped in QUnhandledException.
template<typename Job>
auto runInBackground(Job job) -> QFuture<std::invoke_result_t<Job>>
{
    using Result = std::invoke_result_t<Job>;
    auto promise = std::make_shared<QPromise<Result>>();
    QFuture<Result> future = promise->future();
    promise->start();
    QThreadPool::globalInstance()->start([promise, job = std::move(job)]() mutable {
        fulfil(*promise, job);
    });
    return future;
}
