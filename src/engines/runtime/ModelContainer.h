#pragma once

#include "engines/runtime/BackgroundJob.h"
#include "engines/runtime/ModelContext.h"

#include <QFuture>
#include <QPromise>

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <type_traits>

// A loaded model with exclusive access: actions run one after another, in the order they were
// handed in, on the container's own worker thread (one inference thread per llama.cpp context).
// perform() may be called from any thread; its future resumes a co_await on the awaiting thread.
class ModelContainer
{
public:
    explicit ModelContainer(ModelContext context);
    // Runs the actions already handed in, then stops the worker.
    ~ModelContainer();
    ModelContainer(const ModelContainer &) = delete;
    ModelContainer &operator=(const ModelContainer &) = delete;

    // The action's result, or the exception it threw, arrives through the future.
    template<typename Action>
    auto perform(Action action) -> QFuture<std::invoke_result_t<Action, ModelContext &>>
    {
        using Result = std::invoke_result_t<Action, ModelContext &>;
        auto promise = std::make_shared<QPromise<Result>>();
        QFuture<Result> future = promise->future();
        promise->start();
        enqueue([this, promise, action = std::move(action)]() mutable {
            fulfil(*promise, [&] {
                return action(m_context);
            });
        });
        return future;
    }

    [[nodiscard]] const ModelConfiguration &configuration() const
    {
        return m_context.configuration;
    }
    [[nodiscard]] std::shared_ptr<const Tokenizer> tokenizer() const
    {
        return m_context.tokenizer;
    }

private:
    void enqueue(std::function<void()> job);
    void run();

    ModelContext m_context;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<std::function<void()>> m_jobs;
    bool m_stopping = false;
    std::thread m_worker;
};
