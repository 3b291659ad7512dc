# Run by cpack on each package's staging tree, before it is packed. The archives
# keep the modes the tree has on disk, and the directories made by the install
# and the source tree's extraction get theirs from the builder's umask: under
# umask 002 the .deb would carry 0775 directories, which lintian refuses, and no
# artifact would be the bytes a umask 022 build gives. So every directory and
# every file that anyone may execute becomes 0755, and every other file 0644.
execute_process(COMMAND chmod -R u=rwX,go=rX "${CPACK_TEMPORARY_DIRECTORY}" COMMAND_ERROR_IS_FATAL ANY)
