#include "storage/stores/blocking_pool.h"

namespace nimbar::storage {

asio::thread_pool& blockingPool() {
  static asio::thread_pool pool(2);
  return pool;
}

}  // namespace nimbar::storage
