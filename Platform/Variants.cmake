# Build variants: each is this board's configuration with the values listed
# replaced. "default" is the image that ships.

brisel_variant(default "this board's configuration")
