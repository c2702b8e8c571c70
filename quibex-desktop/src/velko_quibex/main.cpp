/*
 * Starts the application and returns its result as exit code.
 */
#include "velko_quibex/app/run.hpp"

int main() { return velko_quibex::app::run(); }
