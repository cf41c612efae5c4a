/*
 * Passes the command line to quillora::run, whose result becomes the exit status.
 */
#include "shell/app.hpp"

int main(int argc, char** argv) { return quillora::run(argc, argv); }
