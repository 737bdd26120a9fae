// The entry of larkspan-server: command line, data-directory override,
// user-configuration database, port pre-check, logging, serving.
#pragma once

#include <string>

namespace larkspan::server {

// The whole program; returns the exit status (0 normal end or port taken,
// 1 a start-up failure, 2 a command-line error).
int main(int argc, char** argv);

// Binds the API request handling on (host, port) and serves until SIGINT/SIGTERM.
// Throws BindError when the bind fails.
void start_server(const std::string& host, int port, bool auto_start_pw = false);

// The start-up banner, one INFO line per line on larkspan.server.
void print_endpoints(const std::string& host, int port);

bool is_frozen_detect();

// Log set-up: the start separator written straight to logs/server.log, then
// console (message only, standard output) and file handlers at INFO or DEBUG.
void setup_logging(bool verbose);

}  // namespace larkspan::server
