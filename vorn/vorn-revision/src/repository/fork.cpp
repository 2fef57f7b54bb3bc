#include "vorn-revision/repository.hpp"

namespace vorn::revision {

SharedRepository fork_repository_unfiltered(const Repository& r) {
  auto fork = std::make_shared<Repository>(r);
  fork->write_token.reset();
  fork->filters = std::make_shared<RepositoryFilters>();
  fork->word_a = 0;
  fork->word_b = ~std::uint64_t{0};
  return fork;
}

}  // namespace vorn::revision
