// Heavy headers shared by most backend files.
#pragma once
#include <boost/asio.hpp>
#include <boost/json.hpp>
#include <fmt/format.h>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>
