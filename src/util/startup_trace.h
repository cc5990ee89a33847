#pragma once

// The steps of the start-up, each logged with the time since the process began under the
// logging category "tarvex.startup" (debug messages, off unless QT_LOGGING_RULES turns them on:
// "tarvex.startup.debug=true"). For finding what holds up the first screen.
namespace tarvex::startup {

void mark(const char *step);

} // namespace tarvex::startup
