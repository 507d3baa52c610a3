// The bottom of the chain: it calls nothing of its folder.
int fixture_chain_low(int n) { return n * 2; }
