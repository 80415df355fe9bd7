import { PlaceholderPage } from './shared/PlaceholderPage';

export default function SelectAlbum() {
  return <PlaceholderPage title="Selecionar destino" />;
}
