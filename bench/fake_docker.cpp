// Stands in for docker where only the cost of starting a program matters: it
// exits 0 at once and writes nothing. Linked statically, so its own start is
// as short as a program's can be and any overhead around it shows in full.
int main() { return 0; }
