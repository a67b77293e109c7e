/*
 * Implements the log-in, register and log-out commands by awaiting the auth service calls and
 * passing their errors on unchanged. A successful sign-in answers with the session as JSON text.
 */
#include "commands/auth.hpp"

#include "services/supabase_auth.hpp"

namespace ostrilo::commands {

CommandAnswer login(CommandContext context, std::string email, std::string password)
{
    auto endpoint = services::Endpoint::from(context.settings);
    auto session = co_await services::password_login(std::move(endpoint), std::move(email), std::move(password));
    if (!session) co_return std::unexpected(std::move(session.error()));
    co_return services::auth_session_json(*session);
}

CommandAnswer register_user(CommandContext context, std::string email, std::string password)
{
    // The log-in after the sign-up needs the same texts again.
    auto endpoint = services::Endpoint::from(context.settings);
    // The texts are moved into `signup`, so copies are kept for the `password_login` that follows.
    services::Endpoint signup_endpoint = endpoint;
    std::string signup_email = email, signup_password = password;
    auto signed_up = co_await services::signup(std::move(signup_endpoint), std::move(signup_email), std::move(signup_password));
    if (!signed_up) co_return std::unexpected(std::move(signed_up.error()));
    // The sign-up's answer plays no part: the session always comes from a log-in of its own.
    auto session = co_await services::password_login(std::move(endpoint), std::move(email), std::move(password));
    if (!session) co_return std::unexpected(std::move(session.error()));
    co_return services::auth_session_json(*session);
}

CommandAnswer logout(CommandContext)
{
    auto done = co_await services::sign_out();
    if (!done) co_return std::unexpected(std::move(done.error()));
    // Log-out has no value to report, so it answers with the JSON text null.
    co_return std::string("null");
}

} // namespace ostrilo::commands
