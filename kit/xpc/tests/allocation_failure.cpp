// Under AddressSanitizer a failed allocation in operator new ends the process, so a test could
// not see the std::bad_alloc that a daemon gets under a real memory limit. This test program
// replaces the plain forms of operator new with ones over malloc, which the sanitizer lets fail
// with null when a child daemon asks for it (allocator_may_return_null=1): the failure is then a
// bad_alloc, as without the sanitizer.
#include <cstdlib>
#include <new>

#if defined(__SANITIZE_ADDRESS__)
#define NIMBAR_TEST_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define NIMBAR_TEST_ASAN 1
#endif
#endif

#ifdef NIMBAR_TEST_ASAN
namespace {
void* allocate(std::size_t n) {
  void* p = std::malloc(n == 0 ? 1 : n);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
}  // namespace

void* operator new(std::size_t n) { return allocate(n); }
void* operator new[](std::size_t n) { return allocate(n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return std::malloc(n == 0 ? 1 : n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return std::malloc(n == 0 ? 1 : n); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
#endif
