#pragma once

#include <boost/asio/ip/tcp.hpp>

#include "app/intake.hpp"

namespace app {

// Serves one accepted connection: reads one request within the request time-out
// and its limits, answers it (on the job thread for a job route) and closes. The
// connection keeps itself alive until then.
void start_connection(boost::asio::ip::tcp::socket socket, const Intake& intake);

}  // namespace app
