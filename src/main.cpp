/*
 * Loads the `.env` file first, then starts the never-returning application.
 */
#include "core/dotenv.hpp"
#include "lib.hpp"

int main()
{
    ostrilo::dotenv::load();
    ostrilo::run();
}
