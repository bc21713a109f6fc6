// Compiles only as C++17; the program itself does nothing and succeeds.
static_assert(__cplusplus == 201703L, "the parent's CMAKE_CXX_STANDARD 17 must hold for its own targets");
int main() {
    return 0;
}
