#pragma once

#include <expected>
#include <memory>
#include <string>
#include <utility>

namespace ostrilo {

// The core's error value: a message that may wrap the error that caused it. Commands answer
// `message()` only; `detailed()` is for console reports that list the causes too.
class AppError {
public:
    explicit AppError(std::string message) : m_message(std::move(message)) {}

    static AppError wrap(std::string message, AppError cause)
    {
        AppError error(std::move(message));
        error.m_cause = std::make_shared<AppError>(std::move(cause));
        return error;
    }

    const std::string& message() const { return m_message; }
    const AppError* cause() const { return m_cause.get(); }

    // The message, then "Caused by:" and each cause on its own indented line.
    std::string detailed() const
    {
        std::string text = m_message;
        if (!m_cause) return text;
        text += "\n\nCaused by:";
        for (const AppError* c = m_cause.get(); c; c = c->cause()) {
            text += "\n    ";
            text += c->message();
        }
        return text;
    }

private:
    std::string m_message;
    std::shared_ptr<const AppError> m_cause;
};

template <typename T>
using Result = std::expected<T, AppError>;

inline std::unexpected<AppError> fail(std::string message)
{
    return std::unexpected(AppError(std::move(message)));
}

inline std::unexpected<AppError> fail_wrapped(std::string message, AppError cause)
{
    return std::unexpected(AppError::wrap(std::move(message), std::move(cause)));
}

} // namespace ostrilo
