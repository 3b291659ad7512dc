#!/usr/bin/perl
# root-owner.pl ARCHIVE...: every entry of each .tar.gz and .zip becomes owned by
# root (uid and gid 0, user and group "root"): the source archive, the binary
# tarballs and the zip alike. cpack records the builder's own ids, so a tarball
# that root unpacks into /usr/local would hand its directories to whoever built
# it, and two builders would make different bytes. The .deb is
# root's already. Runs on perl-base alone, so on any Debian.
use strict;
use warnings;

sub read_all {
    my ($fh) = @_;
    binmode $fh;
    local $/;
    return scalar <$fh>;
}

sub write_file {
    my ($path, $bytes) = @_;
    open(my $out, '>', $path) or die "root-owner: $path: $!\n";
    binmode $out;
    print $out $bytes;
    close($out) or die "root-owner: writing $path failed: $!\n";
}

# A ustar header: uid at 108, gid at 116, the size at 124, the checksum at 148,
# the type at 156, user and group names at 265 and 297. Each header is followed
# by its data in 512-byte blocks, and two zero blocks end the archive.
sub header_as_root {
    my ($header) = @_;
    substr($header, 108, 16) = "0000000\0" x 2;
    substr($header, 265, 64) = pack('a32 a32', 'root', 'root');
    substr($header, 148, 8) = ' ' x 8;
    substr($header, 148, 8) = sprintf("%06o\0 ", unpack('%32C*', $header));
    return $header;
}

# A pax header (type x, or g for all that follow) holds records "LENGTH key=value\n",
# LENGTH counting the whole record; each overrides the ustar field of its key for
# the entry after it. cpack writes uid and gid records for ids of 2^18 and more,
# and uname and gname for names that do not fit, and tar honours them over the
# fields rewritten above. So those records go, and a pax header left with none
# goes too: the entry is then what root's build writes.
sub pax_without_owner {
    my ($records, $at) = @_;
    my ($kept, $size) = ('', undef);
    while (length $records) {
        my ($length) = $records =~ /^([1-9][0-9]*) /;
        die "root-owner: a bad pax record in the header at byte $at\n" unless $length && $length <= length $records;
        my $record = substr($records, 0, $length, '');
        my ($key, $value) = $record =~ /^[0-9]+ ([^=]*)=(.*)\n\z/s
            or die "root-owner: a bad pax record in the header at byte $at\n";
        next if $key =~ /^(?:uid|gid|uname|gname)\z/;
        if ($key eq 'size') {
            die "root-owner: a bad pax size in the header at byte $at\n" unless $value =~ /^[0-9]+\z/;
            $size = $value;
        }
        $kept .= $record;
    }
    return ($kept, $size);
}

# One walk of the archive. Every header becomes root's. Tar has each directory
# entry's mode, owner and time applied to a directory that already exists, so a
# tarball unpacked into ~/.local or /usr/local would reset their bin/ and share/ to
# its own: directory entries go, with the extended headers before them (pax x, GNU
# L and K), and tar then makes only the directories that are missing, as mkdir -p
# would, and leaves the others alone.
sub tar_as_root {
    my ($tar) = @_;
    my ($at, $out, $group, $next_size) = (0, '', '', undef);
    while (1) {
        die "root-owner: the archive ends without its end blocks\n" if $at + 512 > length $tar;
        my $header = substr($tar, $at, 512);
        if ($header eq "\0" x 512) {
            die "root-owner: extended headers before the end blocks\n" if length $group;
            # The end blocks, and any padding cpack put after them, stay as they were.
            return $out . substr($tar, $at);
        }
        die "root-owner: no ustar header at byte $at\n" unless substr($header, 257, 5) eq 'ustar';
        my $size = oct(substr($header, 124, 12) =~ s/[\0 ]+$//r);
        my $type = substr($header, 156, 1);
        if ($type eq 'x' || $type eq 'g') {
            my ($records, $entry_size) = pax_without_owner(substr($tar, $at + 512, $size), $at);
            my $kept = '';
            if (length $records) {
                substr($header, 124, 11) = sprintf('%011o', length $records);
                my $blocks = int((length($records) + 511) / 512) * 512;
                $kept = header_as_root($header) . pack("a$blocks", $records);
            }
            if ($type eq 'x') {
                $next_size = $entry_size;
                $group .= $kept;
            } else {
                $out .= $kept;
            }
        } else {
            # A pax size record stands for a size that the ustar field cannot hold.
            $size = $next_size if defined $next_size && $type !~ /^[LK]$/;
            my $entry = header_as_root($header) . substr($tar, $at + 512, int(($size + 511) / 512) * 512);
            if ($type =~ /^[LK]$/) {
                $group .= $entry;
            } else {
                $out .= $group . $entry unless $type eq '5';
                ($group, $next_size) = ('', undef);
            }
        }
        $at += 512 + int(($size + 511) / 512) * 512;
    }
}

# Info-ZIP's Unix extra field (0x7875) holds the ids: version, then each id with
# its size. It stands in each entry's local header and again in the central
# directory, which the end record finds.
sub zip_extra_as_root {
    my ($zip, $at, $length) = @_;
    my $end = $at + $length;
    while ($at + 4 <= $end) {
        my ($id, $size) = unpack('v v', substr($zip, $at, 4));
        if ($id == 0x7875) {
            my $field = $at + 4;
            my $uid_size = unpack('C', substr($zip, $field + 1, 1));
            substr($zip, $field + 2, $uid_size) = "\0" x $uid_size;
            my $gid_size = unpack('C', substr($zip, $field + 2 + $uid_size, 1));
            substr($zip, $field + 3 + $uid_size, $gid_size) = "\0" x $gid_size;
        }
        $at += 4 + $size;
    }
    return $zip;
}

sub zip_as_root {
    my ($zip) = @_;
    my $eocd = rindex($zip, "PK\x05\x06");
    die "root-owner: no end of central directory\n" if $eocd < 0;
    my ($entries, $cd_size, $cd) = unpack('v V V', substr($zip, $eocd + 10, 10));
    for (1 .. $entries) {
        die "root-owner: no central directory entry at byte $cd\n" unless substr($zip, $cd, 4) eq "PK\x01\x02";
        my ($name, $extra, $comment) = unpack('v v v', substr($zip, $cd + 28, 6));
        my $local = unpack('V', substr($zip, $cd + 42, 4));
        $zip = zip_extra_as_root($zip, $cd + 46 + $name, $extra);
        die "root-owner: no local header at byte $local\n" unless substr($zip, $local, 4) eq "PK\x03\x04";
        my ($local_name, $local_extra) = unpack('v v', substr($zip, $local + 26, 4));
        $zip = zip_extra_as_root($zip, $local + 30 + $local_name, $local_extra);
        $cd += 46 + $name + $extra + $comment;
    }
    return $zip;
}

# gzip -n leaves out the name and time, so the bytes depend on the content alone.
for my $archive (@ARGV) {
    if ($archive =~ /\.tar\.gz$/) {
        open(my $in, '-|', 'gzip', '-dc', $archive) or die "root-owner: gzip: $!\n";
        my $tar = read_all($in);
        close($in) or die "root-owner: gzip -dc $archive failed\n";
        write_file("$archive.tar", tar_as_root($tar));
        system('gzip', '-9nf', "$archive.tar") == 0 or die "root-owner: gzip $archive.tar failed\n";
        rename("$archive.tar.gz", $archive) or die "root-owner: $archive: $!\n";
    } elsif ($archive =~ /\.zip$/) {
        open(my $in, '<', $archive) or die "root-owner: $archive: $!\n";
        write_file($archive, zip_as_root(read_all($in)));
    }
}
