# Read by CTest after the discovered tests: those that wait out the broker's 10-second read
# limit, or move its largest body through the sanitizers, carry the label `slow`.
set_tests_properties(
  BrokerConnectionTest.DropReturnsWhileConnectionsAreStuckReading
  BrokerConnectionTest.DrippingConnectionsHoldOnlyUntilTheReadLimit
  LocalRequestTest.ModelBodyIsCappedBeforeAnyByteIsRead
  PROPERTIES LABELS slow)
