/*
 * Starts the program by passing the command-line arguments unchanged to Server::main.
 */
#include "Server.hpp"

int main(int argc, char* argv[]) { Server::main(argc, argv); }
