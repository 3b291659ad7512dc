// Stands in for wrpjoin and does nothing: every row of the tables must fail against it.
int main()
{
    return 0;
}
