#include "platform/audio/endpoint/endpoint.hpp"
namespace ombrix::audio {
EndpointResult<std::unique_ptr<EndpointHost>> connect_endpoints() { return endpoint_fail("not yet"); }
}
