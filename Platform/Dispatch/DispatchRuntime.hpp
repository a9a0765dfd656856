#pragma once

// The Asio side of the dispatch stand-in, for the queues and, through the same I/O context, the
// sources and channels that watch descriptors for them. Only the dispatch library includes it.

#include <asio/io_context.hpp>
#include <asio/strand.hpp>

#include "Platform/Dispatch/DispatchQueue.hpp"

namespace velloran {

struct DispatchQueue::Strand {
  asio::strand<asio::io_context::executor_type> executor;
};

namespace dispatch {

// The I/O context of the shared pool: created with its threads at first use, never destroyed
// (its threads serve queues until the process exits).
asio::io_context& sharedContext();

}  // namespace dispatch
}  // namespace velloran
