#include "shell/app.hpp"

int main() { return quillora::run(); }
