// A module that calls down only.
int fixture_chain_low(int n);

int fixture_chain_top(int n) { return fixture_chain_low(n) + 1; }
