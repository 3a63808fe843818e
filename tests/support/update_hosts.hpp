#pragma once
#include <filesystem>
#include <functional>
#include <memory>
#include <string>

#include "tests/support/nginx_server.hpp"

namespace tarnwick::test {

// The update host as it is deployed, from the configurations in deploy/nginx rendered by
// their own scripts and served by nginx on 127.0.0.1.

// The origin: render.sh's server block over `www` (the folder whose beta/mac/ holds what the
// publisher wrote), with the tests' certificate on a free port. `adjust` may edit the rendered
// block (to measure a variant of it).
std::unique_ptr<NginxServer> startOrigin(const std::filesystem::path& www,
                                         const std::function<std::string(std::string)>& adjust = {});

// A caching edge in front of `origin`: render-edge.sh's configuration keeping records for
// `recordSeconds`, with `identity`'s certificate and port (0: a free one). Its access log
// adds each answer's cache status (NginxServer::Request::cacheStatus). `adjust` may edit the
// rendered configuration (an edge set up otherwise than shipped).
std::unique_ptr<NginxServer> startEdge(const NginxServer& origin, NginxServer::Identity identity, int recordSeconds,
                                       const std::function<std::string(std::string)>& adjust = {});

// The tests' certificate on a free port.
NginxServer::Identity anyPortIdentity();

// The port and certificate the launcher under test was built to trust.
NginxServer::Identity launcherUnderTestIdentity();

// Runs a script of deploy/ with `args`; its standard output, or an exception with its errors.
std::string renderDeployed(const std::string& script, const std::vector<std::string>& args);

}  // namespace tarnwick::test
