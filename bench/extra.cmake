# pugixml gives the XML benchmarks their comparison figures. It is a benchmark-only
# dependency (Debian libpugixml-dev): never linked into the libraries or the server.
if(TARGET XMLTreeBench)
  find_package(pugixml REQUIRED)
  target_link_libraries(XMLTreeBench PRIVATE pugixml::pugixml)
endif()
