// One of two modules of a folder that call each other.
int fixture_cycle_two(int n);

int fixture_cycle_one(int n) { return n <= 0 ? 0 : fixture_cycle_two(n - 1) + 1; }
