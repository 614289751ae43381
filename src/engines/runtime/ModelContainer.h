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
#include <type_traits>

// A loaded model with exclusive access: actions run one after another, in the order they were
// handed in, on the container's own worker thread (one inference thread per llama.cpp context).
// perform() may be called from any thread; its future resumes a co_await on the awaiting thread.
//
// The worker thread ends when no action has come for two seconds, and the next action starts a
// new one. llama.cpp's OpenMP keeps a team of threads for every thread that computed, and once the
// teams together outnumber the processors, every team stops spinning at its barriers and sleeps in
// the kernel instead: an idle model's team would slow the other model's answers by half. The two
// seconds keep the thread and its team for a conversation's next turn.
class ModelContainer
{
public:
    explicit ModelContainer(ModelContext context);
    // Waits for the actions already handed in.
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
    std::condition_variable m_idle;
    std::deque<std::function<void()>> m_jobs;
    bool m_working = false;
    bool m_closing = false;
};
