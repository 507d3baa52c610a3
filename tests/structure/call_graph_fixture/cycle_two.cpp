// The other module of the pair: it calls back into the first.
int fixture_cycle_one(int n);

int fixture_cycle_two(int n) { return n <= 0 ? 0 : fixture_cycle_one(n - 1) + 2; }
