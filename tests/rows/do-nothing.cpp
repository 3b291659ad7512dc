// Stands in for wrpjoin and does nothing but exit with WRPJOIN_STAND_IN_STATUS:
// every row of the tables must fail against it, whether it claims success or failure.
int main()
{
    return WRPJOIN_STAND_IN_STATUS;
}
