#include "app/application.hpp"

#include <algorithm>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/beast/core.hpp>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

#include "app/connection.hpp"
#include "app/intake.hpp"
#include "async_tasks/failure.hpp"
#include "base/log.hpp"
#include "base/platform.hpp"

namespace app {
namespace {

using tcp = asio::ip::tcp;

// How long accepting pauses when the system refuses a connection (out of
// descriptors), or when connections hold all but the reserve.
constexpr std::chrono::milliseconds kAcceptPause{100};
// Descriptors that connections leave to the rest of the process (the log, the
// jobs' files, the models, a video's streams): an eighth of the limit, and 64 at least.
constexpr std::size_t kLeastDescriptorReserve = 64;
// Threads of the aside routes' pool.
constexpr std::size_t kAsideThreads = 2;
// Threads that write streamed bodies (uploads) to disk, off the network thread.
constexpr std::size_t kStorageThreads = 4;

}  // namespace

struct Application::Service {
  Service(const std::vector<Route>& routes, IntakeSettings settings)
      : intake{RouteTable(routes),   std::move(settings),    jobs.get_executor(),
               aside.get_executor(), storage.get_executor(), job_pause} {}

  // Connections may hold every descriptor but the reserve; none while the process has no limit.
  static std::size_t most_connections() {
    const std::size_t limit = base::descriptor_limit();
    if (limit == 0) return std::numeric_limits<std::size_t>::max();
    const std::size_t reserve = std::max(kLeastDescriptorReserve, limit / 8);
    return limit > reserve ? limit - reserve : 1;
  }

  void accept() {
    if (intake.connections.load() >= connection_limit) {
      if (!accepting_paused) {
        base::log().warn("accepting pauses: {} connections are open, and the other descriptors are kept for the jobs",
                         intake.connections.load());
      }
      accepting_paused = true;
      accept_pause.expires_after(kAcceptPause);
      accept_pause.async_wait([this](beast::error_code waited) {
        if (!waited) accept();
      });
      return;
    }
    accepting_paused = false;
    acceptor.async_accept([this](beast::error_code error, tcp::socket socket) {
      if (error == asio::error::operation_aborted) return;
      if (error) {
        base::log().warn("a connection could not be accepted: {}", error.message());
        accept_pause.expires_after(kAcceptPause);
        accept_pause.async_wait([this](beast::error_code waited) {
          if (!waited) accept();
        });
        return;
      }
      try {
        start_connection(std::move(socket), intake);
      } catch (...) {
        base::log().error("a connection could not be started: {}",
                          async_tasks::describe_failure(std::current_exception()));
      }
      accept();
    });
  }

  // Destroyed in reverse: the job thread ends (its running job first) while the
  // network context its answers go to still exists.
  asio::io_context network{1};
  asio::thread_pool jobs{1};
  asio::thread_pool aside{kAsideThreads};
  asio::thread_pool storage{kStorageThreads};
  JobPause job_pause{network, jobs.get_executor()};
  Intake intake;
  tcp::acceptor acceptor{network};
  asio::steady_timer accept_pause{network};
  const std::size_t connection_limit = most_connections();
  bool accepting_paused = false;
};

Application::Application(const std::vector<Route>& routes, IntakeSettings settings)
    : _service(std::make_unique<Service>(routes, std::move(settings))) {}

Application::~Application() = default;

void Application::bind(const std::string& host, long long port) {
  const std::string address_text = host + ":" + std::to_string(port);
  const auto failure = [&](const beast::error_code& error) {
    return std::runtime_error("cannot listen on " + address_text + ": " + error.message());
  };
  if (port < 0 || port > 65535) throw std::runtime_error("cannot listen on " + address_text + ": no such port");
  beast::error_code error;
  tcp::resolver resolver(_service->network);
  const auto endpoints =
      resolver.resolve(host, std::to_string(port), tcp::resolver::passive | tcp::resolver::numeric_service, error);
  if (error) throw failure(error);
  auto& acceptor = _service->acceptor;
  for (const auto& entry : endpoints) {
    beast::error_code ignored;
    acceptor.close(ignored);
    acceptor.open(entry.endpoint().protocol(), error);
#ifdef _WIN32
    // Windows lets a second SO_REUSEADDR socket take the port over; the exclusive
    // option refuses any second listener, and a restart still binds.
    if (!error) acceptor.set_option(asio::detail::socket_option::boolean<SOL_SOCKET, SO_EXCLUSIVEADDRUSE>(true), error);
#else
    // SO_REUSEADDR only lets a restart bind past connections in TIME_WAIT; without
    // SO_REUSEPORT a second listener on the address is refused.
    if (!error) acceptor.set_option(asio::socket_base::reuse_address(true), error);
#endif
    if (!error) acceptor.bind(entry.endpoint(), error);
    if (!error) acceptor.listen(asio::socket_base::max_listen_connections, error);
    if (!error) {
      _service->intake.check_host = entry.endpoint().address().is_loopback();
      return;
    }
  }
  beast::error_code ignored;
  acceptor.close(ignored);
  throw failure(error ? error : asio::error::host_not_found);
}

void Application::serve() {
  _service->accept();
  // A failure from inside a read or a write (Beast's own code) comes out of run();
  // the connection it belonged to is gone with its handler, the others go on.
  for (;;) {
    try {
      _service->network.run();
      return;
    } catch (...) {
      base::log().error("a connection failed on the network thread and was closed: {}",
                        async_tasks::describe_failure(std::current_exception()));
    }
  }
}

void Application::stop() { _service->network.stop(); }

std::uint64_t Application::jobs_run() const { return _service->job_pause.jobs_run(); }

void Application::when_jobs_pause(std::chrono::milliseconds delay, std::function<void()> work) {
  _service->job_pause.set(delay, std::move(work));
}

}  // namespace app
