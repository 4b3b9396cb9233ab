// Placeholder translation unit so the service library always has one.
namespace service {
int serviceLibraryAnchor = 0;
}
